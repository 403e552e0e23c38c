#include "tree/build_tree.h"

#include <algorithm>

#include "sinkkit/log/log.h"

namespace strova::tree {

Result<NodePtr> BuildTree(const Ctx& ctx, filesystem::FilesystemReader& reader,
                          const PathFilter* filter, int64_t* read_errors) {
  auto root = std::make_unique<Node>(std::string(ROOT_NAME), nullptr, 0);
  {
    auto [info, err] = reader.GetFile(ROOT_NAME);
    if (err)
      return Result<NodePtr>(std::move(root), Wrap(err, "cannot get info of the root node - "));
    root->buildAttrHash(info);
  }

  std::vector<Node*> stack{root.get()};
  // Every folder is visited after its parent, so hashing them in reverse
  // visiting order finishes each folder's children before the folder.
  std::vector<Node*> visited;
  std::string child_path;
  size_t base_len = 0;
  std::vector<std::string> unread;
  auto included = [&](std::string_view name) {
    if (filter == nullptr) return true;
    child_path.resize(base_len);
    child_path.append(name);
    return filter->IsPathIncluded(child_path);
  };
  while (!stack.empty()) {
    if (ctx->Done()) return ctx->Err();
    Node* folder = stack.back();
    stack.pop_back();
    visited.push_back(folder);
    const std::string path = folder->Path();

    unread.clear();
    auto [entries, err] = reader.GetChildrenFilesWithUnread(path, &unread);
    if (err) {
      log::Trace("Failed to get node children", "path", path, "error", err);
      folder->State = ReadState::kChildrenUnread;
      folder->DataHash.Store(InvalidNodeHash);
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
      auto n = std::make_unique<Node>(std::move(e.Name), folder, e.Size);
      n->buildAttrHash(e);
      if (e.Type == filesystem::FILE_DIRECTORY) {
        stack.push_back(n.get());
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
