/*
 * Removes entries under a folder that a restore did not write back. It keeps anything the restore
 * recorded, any keep path and the folders leading to it, and the tree-data folder. RestoredPaths
 * must be filled through Mark before Purge runs: it stores MD5 digests of each restored path and
 * of all its ancestors. Purge::Run first checks the root through its parent folder, then Walk
 * recurses through open folder descriptors, removing whole subtrees and counting purged and failed
 * entries in the shared PurgeCounts. Walk logs and counts failures on single entries instead of
 * returning them, and only cancellation ends it with an error.
 */
#include "agent/tasks/restore_purge.h"

#include <cstring>

#include "agent/tasks/restore_checks.h"
#include "filesystem/paths.h"
#include "log/log.h"
#include "platform/fs/restore_target.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;

// A separator is added only when missing, so JoinName("/", "a") gives "/a" and JoinName("/x", "a")
// gives "/x/a".
std::string JoinName(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

tree::Md5Digest PathDigest(std::string_view path) {
  tree::Md5 md5;
  md5.Update(path);
  return md5.Final();
}

}  // namespace

// The leading sizeof(size_t) bytes of the digest are used directly as the hash value.
size_t RestoredPaths::DigestHash::operator()(const tree::Md5Digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof(h));
  return h;
}

// Marking "/a/b/c" inserts "/a/b/c", "/a/b", "/a" and so on until ParentOf returns its input.
// Contains is then true for every ancestor, so Walk descends toward restored entries instead of
// removing them.
void RestoredPaths::Mark(std::string_view target) {
  std::string_view p = target;
  for (;;) {
    // A folder already marked has its ancestors marked too.
    if (!paths_.insert(PathDigest(p)).second) break;
    std::string_view parent = ParentOf(p);
    if (parent == p) break;
    p = parent;
  }
}

bool RestoredPaths::Contains(std::string_view path) const { return paths_.count(PathDigest(path)) > 0; }

Purge::Purge(const Ctx& ctx, const RestoredPaths& restored, std::vector<std::string> keep,
             std::optional<std::string> base, int base_fd, PurgeCounts& counts)
    : ctx_(ctx),
      restored_(restored),
      keep_(std::move(keep)),
      base_(std::move(base)),
      base_fd_(base_fd),
      counts_(counts) {}

// A keep entry matches itself and everything beneath it, so keeping "/x" spares both "/x" and
// "/x/y". The tree-data folder name is spared at any depth.
bool Purge::Kept(const std::string& path, std::string_view name) const {
  if (name == tree::TREE_DATA_FOLDER) return true;
  for (const std::string& k : keep_) {
    if (filesystem::IsAtOrBelow(k, path)) return true;
  }
  return false;
}

// This is the reverse test of Kept: it is true when the path equals a keep entry or is an ancestor
// of one, so such folders are walked rather than removed whole.
bool Purge::HoldsKept(const std::string& path) const {
  for (const std::string& k : keep_) {
    if (filesystem::IsAtOrBelow(path, k)) return true;
  }
  return false;
}

// With base "/data", both "/data" and "/data/a" are protected, while "/data/a/b" may be removed.
// Without a base, every path may be removed.
bool Purge::MayRemove(const std::string& path) const {
  return !base_ || (path != *base_ && ParentOf(path) != *base_);
}

// A folder at or below the base is opened relative to base_fd_, using its path relative to the
// base.
Result<pfs::UniqueFd> Purge::OpenFolder(const std::string& path) const {
  if (base_ && filesystem::IsAtOrBelow(*base_, path)) {
    return pfs::OpenFolderBelow(base_fd_, *base_, filesystem::RelativeTo(*base_, path), false, 0);
  }
  return pfs::OpenFolderBeneath(path, "", false, 0);
}

Error Purge::Run(const std::string& root) {
  if (ctx_->Done()) return ctx_->Err();
  if (root.empty() || root.front() != '/') return Error::New("cannot walk " + root + ": not an absolute path");
  // For "/" the parent equals the path, so the root is opened and walked directly and is never
  // removed itself.
  const std::string parent(ParentOf(root));
  if (parent == root) {
    Result<pfs::UniqueFd> top = pfs::OpenFolderBeneath(root, "", false, 0);
    if (!top.err) top = pfs::ReopenForListing(top.value.get(), root);
    if (top.err) return top.err;
    return Walk(top.value.get(), root);
  }
  const std::string name = filesystem::RelativeTo(parent, root);
  auto [pfd, perr] = OpenFolder(parent);
  // A missing parent leaves nothing to purge, so it counts as success.
  if (perr) return pfs::IsNotFound(perr) ? Error() : perr;
  auto [cs, serr] = pfs::StatChildAt(pfd.get(), name, root);
  if (serr) return serr;
  if (!cs.exists) return {};
  // The root is removed whole only when nothing protects it and it is not marked crossing.
  if (!restored_.Contains(root) && !Kept(root, name) && !HoldsKept(root) && MayRemove(root) && !cs.crossing) {
    Remove(pfd.get(), name, root);
    return {};
  }
  if (!cs.folder) return {};
  auto [fd, err] = pfs::OpenChildFolderForListing(pfd.get(), name, root);
  if (err) return err;
  return Walk(fd.get(), root);
}

void Purge::Remove(int dirfd, const std::string& name, const std::string& path) {
  log::Trace("Purging unrestored entry", "path", path);
  if (Error err = pfs::RemoveTreeAt(dirfd, name, path)) {
    ++counts_.failed;
    log::Warn("Failed to purge unrestored entry", "path", path, "error", err);
  } else {
    ++counts_.purged;
  }
}

Error Purge::Walk(int dirfd, const std::string& folder) {
  if (ctx_->Done()) return ctx_->Err();
  auto [names, err] = pfs::SortedNames(dirfd, folder);
  if (err) {
    ++counts_.failed;
    log::Warn("Failed to walk included directory", "path", folder, "error", err);
    return {};
  }
  for (const std::string& name : names) {
    if (ctx_->Done()) return ctx_->Err();
    const std::string path = JoinName(folder, name);
    if (Kept(path, name)) continue;
    auto [cs, serr] = pfs::StatChildAt(dirfd, name, path);
    if (serr) {
      ++counts_.failed;
      log::Warn("Failed to walk included directory", "path", path, "error", serr);
      continue;
    }
    if (!cs.exists || cs.crossing) continue;
    if (restored_.Contains(path) || HoldsKept(path) || !MayRemove(path)) {
      // Below a base folder only what the backup recorded is walked.
      if (!cs.folder || (!MayRemove(path) && !restored_.Contains(path))) continue;
      auto [sub, oerr] = pfs::OpenChildFolderForListing(dirfd, name, path);
      if (oerr) {
        ++counts_.failed;
        log::Warn("Failed to walk included directory", "path", path, "error", oerr);
        continue;
      }
      // Only cancellation makes Walk return an error, so this stops the whole purge.
      if (Error werr = Walk(sub.get(), path)) return werr;
      continue;
    }
    Remove(dirfd, name, path);
  }
  return {};
}

}  // namespace strova::tasks
