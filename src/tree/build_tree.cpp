#include "tree/build_tree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "filesystem/file_metadata.h"
#include "log/log.h"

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

// The warnings about entries a walk leaves out or keeps only in part: any
// user can make any number of them in their own folders, so only the first
// kNamedSkips of each kind are named, and the walk ends with one line per
// kind that had more, with the count. Every one of them still counts as an
// error of the backup.
class SkipWarnings {
 public:
  enum Kind { kBackslash, kNotUtf8, kAclTooLarge, kKinds };

  void Skipped(Kind kind, const std::string& folder, std::string_view name) {
    if (counts_[kind].fetch_add(1, std::memory_order_relaxed) >= kNamedSkips) return;
    log::Warn(kMessages[kind], "path", folder, "name", name);
  }

  // One line per kind with more than were named.
  void Summarize() const {
    for (int k = 0; k < kKinds; ++k) {
      const int64_t n = counts_[k].load();
      if (n > kNamedSkips) {
        log::Warn("More entries were skipped than named", "reason", kMessages[k], "skipped", n, "named",
                  kNamedSkips);
      }
    }
  }

 private:
  static constexpr int64_t kNamedSkips = 200;
  static constexpr const char* kMessages[kKinds] = {
      "Skipping entry whose name contains a backslash",
      "Skipping entry whose name is not valid UTF-8",
      "ACL too large to back up; owner, group and mode are kept",
  };
  std::array<std::atomic<int64_t>, kKinds> counts_{};
};

// One thread's walk: lists folders depth first below the subtrees it is
// given, builds their children and hashes each subtree's folders once it is
// complete.
class SubtreeWalker {
 public:
  SubtreeWalker(const Ctx& ctx, filesystem::FilesystemReader& reader, const PathFilter* filter,
                SkipWarnings& skips)
      : ctx_(ctx), filter_(filter), skips_(skips), walk_(reader.StartFolderWalk()) {}

  // Lists `folder` at `depth` whose path is `path` (opened from the root)
  // and appends its child folders to `folders` in listing order.
  void ListOne(Node* folder, size_t depth, const std::string& path, std::vector<Node*>* folders) {
    unread_.clear();
    Error err = walk_->ListFolderAt(depth, path, &listing_, &unread_);
    Fill(folder, path, err, folders);
  }

  // Walks the whole subtree below `top` (at `depth`, path `path`) and
  // computes its folders' data hashes. Returns false when cancelled.
  bool WalkSubtree(Node* top, size_t depth, const std::string& path) {
    if (paths_.size() <= depth) paths_.resize(depth + 1);
    paths_[depth] = path;
    stack_.assign({{top, depth}});
    visited_.clear();
    bool first = true;
    std::vector<Node*> folders;
    while (!stack_.empty()) {
      if (ctx_->Done()) return false;
      const auto [folder, d] = stack_.back();
      stack_.pop_back();
      visited_.push_back(folder);
      // Names hold no separator (readers leave such entries out), so joining
      // gives what Node::Path would.
      if (paths_.size() <= d) paths_.resize(d + 1);
      if (d > depth) {
        std::string& p = paths_[d];
        p.assign(paths_[d - 1]);
        if (d > 1) p.push_back('\\');
        p.append(folder->Name);
      }
      const std::string& folder_path = paths_[d];
      unread_.clear();
      // The subtree's top is opened from the root; each folder below it by its
      // one name inside its parent, the folder listed last at the depth above.
      Error err = first ? walk_->ListFolderAt(d, folder_path, &listing_, &unread_)
                        : walk_->ListFolder(d, folder->Name, folder_path, &listing_, &unread_);
      first = false;
      folders.clear();
      Fill(folder, folder_path, err, &folders);
      for (Node* f : folders) stack_.push_back({f, d + 1});
    }
    // Every folder is visited after its parent, so hashing them in reverse
    // visiting order finishes each folder's children before the folder.
    for (auto it = visited_.rbegin(); it != visited_.rend(); ++it) {
      if ((*it)->State == ReadState::kComplete) (*it)->buildFolderHash();
    }
    return true;
  }

  int64_t ReadErrors() const { return read_errors_; }

 private:
  bool Included(std::string_view name) {
    if (filter_ == nullptr) return true;
    child_path_.resize(base_len_);
    child_path_.append(name);
    return filter_->IsPathIncluded(child_path_);
  }

  void Fill(Node* folder, const std::string& path, const Error& err, std::vector<Node*>* folders) {
    if (err) {
      log::Trace("Failed to get node children", "path", path, "error", err);
      folder->State = ReadState::kChildrenUnread;
      folder->DataHash.StoreUnshared(InvalidNodeHash);
      ++read_errors_;
      return;
    }
    child_path_.assign(path);
    if (child_path_.back() != '\\') child_path_.push_back('\\');
    base_len_ = child_path_.size();
    folder->Children.reserve(listing_.size() + unread_.size());
    for (const filesystem::FileInfo& e : listing_) {
      if (!Included(e.Name)) continue;
      // Cloud placeholders: their data is not on the volume.
      if (e.IsRemote()) continue;
      // Backed up with owner, group and mode only: its ACL was too large.
      if (e.acl_reduced) {
        skips_.Skipped(SkipWarnings::kAclTooLarge, path, e.Name);
        ++read_errors_;
      }
      // The listing keeps its strings for the next folder: the name is copied.
      auto n = std::make_unique<Node>(e.Name, folder, e.Size);
      n->Type = e.Type;
      attr_hashes_.Build(*n, e);
      if (e.Type == filesystem::FILE_DIRECTORY) {
        folders->push_back(n.get());
      } else {
        n->buildFileHash(e);
        n->file_id = e.file_id;
      }
      folder->Children.push_back(std::move(n));
    }
    // Entries the listing named but could not read: what is stored of them
    // stays as it is. Their invalid hashes make the folder differ, so the
    // next backup looks at them again.
    for (std::string& name : unread_) {
      if (!Included(name)) continue;
      switch (filesystem::SkippedName(name)) {
        case filesystem::SkippedNameKind::kBackslash:
          skips_.Skipped(SkipWarnings::kBackslash, path, name);
          break;
        case filesystem::SkippedNameKind::kNotUtf8:
          skips_.Skipped(SkipWarnings::kNotUtf8, path, name);
          break;
        case filesystem::SkippedNameKind::kNone:
          break;
      }
      auto n = std::make_unique<Node>(std::move(name), folder, 0);
      n->State = ReadState::kUnread;
      folder->Children.push_back(std::move(n));
      ++read_errors_;
    }
    std::sort(folder->Children.begin(), folder->Children.end(),
              [](const NodePtr& a, const NodePtr& b) { return a->Name < b->Name; });
    if (folder->Children.capacity() > folder->Children.size() * 2) folder->Children.shrink_to_fit();
  }

  struct Pending {
    Node* folder;
    size_t depth;
  };
  const Ctx& ctx_;
  const PathFilter* filter_;
  SkipWarnings& skips_;
  std::unique_ptr<filesystem::FolderWalk> walk_;
  std::vector<Pending> stack_;
  std::vector<Node*> visited_;
  // The path of the folder listed last at each depth.
  std::vector<std::string> paths_;
  std::string child_path_;
  size_t base_len_ = 0;
  std::vector<std::string> unread_;
  filesystem::Listing listing_;
  AttrHashMemo attr_hashes_;
  int64_t read_errors_ = 0;
};

// The folders a parallel walk lists itself, breadth first, before it hands
// the subtrees below them out: enough subtrees to keep every thread busy
// while a few large ones are still being walked.
constexpr size_t kSubtreesPerThread = 16;
constexpr size_t kMaxSplitDepth = 3;

std::string JoinPath(const std::string& folder, std::string_view name) {
  std::string p = folder;
  if (p.back() != '\\') p.push_back('\\');
  p.append(name);
  return p;
}

}  // namespace

unsigned DefaultWalkThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw / 2, 1u, 4u);
}

Result<NodePtr> BuildTree(const Ctx& ctx, filesystem::FilesystemReader& reader, const PathFilter* filter,
                          int64_t* read_errors, unsigned threads) {
  auto root = std::make_unique<Node>(std::string(kRootName), nullptr, 0);
  {
    auto [info, err] = reader.GetFile(kRootName);
    if (err)
      return Result<NodePtr>(std::move(root), Wrap(err, "cannot get info of the root node - "));
    root->Type = info.Type;
    root->buildAttrHash(info);
  }
  if (threads == 0) threads = DefaultWalkThreads();
  SkipWarnings skips;
  struct SummaryAtEnd {
    const SkipWarnings& skips;
    ~SummaryAtEnd() { skips.Summarize(); }
  } summary{skips};

  if (threads == 1) {
    SubtreeWalker walker(ctx, reader, filter, skips);
    if (!walker.WalkSubtree(root.get(), 0, std::string(kRootName))) return ctx->Err();
    if (read_errors != nullptr) *read_errors += walker.ReadErrors();
    return root;
  }

  // The top levels, breadth first on this thread. A node's hashes depend on
  // its subtree alone and every folder's children are sorted, so the tree is
  // the same whichever thread lists which folder.
  struct Top {
    Node* folder;
    size_t depth;
    std::string path;
  };
  std::vector<Top> frontier{{root.get(), 0, std::string(kRootName)}};
  std::vector<Node*> top_folders;  // listed here, parents before children
  SubtreeWalker own(ctx, reader, filter, skips);
  std::vector<Node*> children;
  for (size_t depth = 0; depth < kMaxSplitDepth && !frontier.empty() &&
                         frontier.size() < kSubtreesPerThread * threads;
       ++depth) {
    std::vector<Top> next;
    for (const Top& t : frontier) {
      if (ctx->Done()) return ctx->Err();
      top_folders.push_back(t.folder);
      children.clear();
      own.ListOne(t.folder, t.depth, t.path, &children);
      for (Node* c : children) next.push_back({c, t.depth + 1, JoinPath(t.path, c->Name)});
    }
    frontier = std::move(next);
  }

  // The subtrees below, each walked whole by one thread.
  std::atomic<size_t> next_subtree{0};
  std::atomic<bool> cancelled{false};
  const size_t workers = std::min<size_t>(threads, frontier.size());
  std::vector<int64_t> errors(workers, 0);
  auto work = [&](size_t w) {
    SubtreeWalker walker(ctx, reader, filter, skips);
    for (;;) {
      if (cancelled.load(std::memory_order_relaxed)) break;
      const size_t i = next_subtree.fetch_add(1, std::memory_order_relaxed);
      if (i >= frontier.size()) break;
      if (!walker.WalkSubtree(frontier[i].folder, frontier[i].depth, frontier[i].path)) {
        cancelled.store(true, std::memory_order_relaxed);
        break;
      }
    }
    errors[w] = walker.ReadErrors();
  };
  {
    std::vector<std::jthread> pool;
    for (size_t w = 1; w < workers; ++w) {
      try {
        pool.emplace_back(work, w);
      } catch (const std::system_error& e) {
        // No thread to be had: the threads running take the rest.
        log::Debug("Tree walk runs on fewer threads", "threads", static_cast<int64_t>(w), "error", e.what());
        break;
      }
    }
    if (workers > 0) work(0);
  }  // joined
  if (cancelled.load()) return ctx->Err();

  for (auto it = top_folders.rbegin(); it != top_folders.rend(); ++it) {
    if ((*it)->State == ReadState::kComplete) (*it)->buildFolderHash();
  }
  if (read_errors != nullptr) {
    *read_errors += own.ReadErrors();
    for (int64_t e : errors) *read_errors += e;
  }
  return root;
}

}  // namespace strova::tree
