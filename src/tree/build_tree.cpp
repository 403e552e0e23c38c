#include "tree/build_tree.h"

#include <algorithm>
#include <array>
#include <string>

#include "sinkkit/log/log.h"

namespace strova::tree {
namespace {

// The entries of a folder mostly share their type, attribute bits and
// descriptor, so an attribute hash is first looked up among the last few
// computed (a comparison of bytes costs less than their digest).
class AttrHashMemo {
 public:
  void Build(Node& n, const filesystem::FileInfo& e) {
    for (size_t i = 0; i < used_; ++i) {
      const Slot& m = slots_[i];
      if (m.type == e.Type && m.attrs == e.Attrs && m.acl == e.ACL) {
        n.AttrHash.StoreUnshared(m.hash);
        return;
      }
    }
    n.buildAttrHash(e);
    Slot& m = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    if (used_ < kSlots) ++used_;
    m.type = e.Type;
    m.attrs = e.Attrs;
    m.acl = e.ACL;
    m.hash = n.AttrHash.LoadUnshared();
  }

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    filesystem::FileType type = filesystem::FILE_OTHER;
    uint64_t attrs = 0;
    std::string acl;
    NodeHash hash{};
  };
  std::array<Slot, kSlots> slots_{};
  size_t used_ = 0;
  size_t next_ = 0;
};

}  // namespace

Result<NodePtr> BuildTree(const Ctx& ctx, filesystem::FilesystemReader& reader,
                          const PathFilter* filter, int64_t* read_errors) {
  auto root = std::make_unique<Node>(std::string(ROOT_NAME), nullptr, 0);
  {
    auto [info, err] = reader.GetFile(ROOT_NAME);
    if (err)
      return Result<NodePtr>(std::move(root), Wrap(err, "cannot get info of the root node - "));
    root->buildAttrHash(info);
  }

  // Each folder with its depth; a popped folder's parent is always the one
  // listed last at the depth above (the walk is depth first), which lets the
  // reader open it by its one name.
  struct Pending {
    Node* folder;
    size_t depth;
  };
  std::vector<Pending> stack{{root.get(), 0}};
  // Every folder is visited after its parent, so hashing them in reverse
  // visiting order finishes each folder's children before the folder.
  std::vector<Node*> visited;
  // The path of the folder listed last at each depth.
  std::vector<std::string> paths;
  std::string child_path;
  size_t base_len = 0;
  std::vector<std::string> unread;
  AttrHashMemo attr_hashes;
  std::unique_ptr<filesystem::FolderWalk> walk = reader.StartFolderWalk();
  auto included = [&](std::string_view name) {
    if (filter == nullptr) return true;
    child_path.resize(base_len);
    child_path.append(name);
    return filter->IsPathIncluded(child_path);
  };
  while (!stack.empty()) {
    if (ctx->Done()) return ctx->Err();
    const auto [folder, depth] = stack.back();
    stack.pop_back();
    visited.push_back(folder);
    // Names hold no separator (readers leave such entries out), so joining
    // gives what Node::Path would.
    if (paths.size() <= depth) paths.resize(depth + 1);
    child_path.clear();
    if (depth > 0) {
      child_path.append(paths[depth - 1]);
      if (depth > 1) child_path.push_back('\\');
      child_path.append(folder->Name);
    } else {
      child_path.push_back('\\');  // the root, ROOT_NAME
    }
    std::string& path = paths[depth];
    path.assign(child_path);

    unread.clear();
    auto [entries, err] = walk->ListFolder(depth, folder->Name, path, &unread);
    if (err) {
      log::Trace("Failed to get node children", "path", path, "error", err);
      folder->State = ReadState::kChildrenUnread;
      folder->DataHash.StoreUnshared(InvalidNodeHash);
      if (read_errors != nullptr) ++*read_errors;
      continue;
    }

    child_path.assign(path);
    if (child_path.back() != '\\') child_path.push_back('\\');
    base_len = child_path.size();
    folder->Children.reserve(entries.size() + unread.size());
    for (filesystem::FileInfo& e : entries) {
      if (!included(e.Name)) continue;
      // Cloud placeholders: their data is not on the volume.
      if (e.IsRemote()) continue;
      // Backed up with owner, group and mode only: its ACL was too large.
      if (e.ACLReduced && read_errors != nullptr) ++*read_errors;
      auto n = std::make_unique<Node>(std::move(e.Name), folder, e.Size);
      attr_hashes.Build(*n, e);
      if (e.Type == filesystem::FILE_DIRECTORY) {
        stack.push_back({n.get(), depth + 1});
      } else {
        n->buildFileHash(e);
      }
      folder->Children.push_back(std::move(n));
    }
    // Entries the listing named but could not read: what is stored of them
    // stays as it is. Their invalid hashes make the folder differ, so the
    // next backup looks at them again.
    for (std::string& name : unread) {
      if (!included(name)) continue;
      auto n = std::make_unique<Node>(std::move(name), folder, 0);
      n->State = ReadState::kUnread;
      folder->Children.push_back(std::move(n));
      if (read_errors != nullptr) ++*read_errors;
    }
    std::sort(folder->Children.begin(), folder->Children.end(),
              [](const NodePtr& a, const NodePtr& b) { return a->Name < b->Name; });
    if (folder->Children.capacity() > folder->Children.size() * 2) folder->Children.shrink_to_fit();
  }

  for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
    if ((*it)->State == ReadState::kComplete) (*it)->buildFolderHash();
  }
  return root;
}

}  // namespace strova::tree
