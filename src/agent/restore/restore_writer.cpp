/*
 * Opens and keeps the folders a restore reads from and writes into, and decides folder by folder
 * whether an existing one may be written into. RootFolders holds the root descriptors: Get opens a
 * root as it is, while Check, Checked and OpenLocation open it with a placement walk from "/".
 * FolderCache sits on top of RootFolders and walks each folder from its nearest kept ancestor. It
 * records, by device and inode with the MD5 of the path, which folders it made and which it
 * trusted, and drops the least recently used folder once kKept are held. RestoreWriter goes
 * through FolderCache to reach parent folders, make or find entry folders, and narrow a found
 * folder that is more open than recorded.
 */
#include "agent/restore/restore_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/fs/beneath.h"
#include "platform/fs/security.h"

#include "log/log.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;

// Leaves out the separator when either part is empty: ("", "b") gives "b" and ("a", "b") gives
// "a/b".
std::string JoinRel(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  return dir + "/" + name;
}

}  // namespace

// A cached descriptor is returned as is; otherwise the root is opened from "/" and kept. An error
// is not stored, so the next call tries again.
Result<int> RootFolders::Get(const std::string& root, bool create) {
  auto it = open_.find(root);
  if (it != open_.end()) return it->second.Get();
  auto [fd, err] = pfs::OpenFolderBeneath(root, "", create, kFolderMode);
  if (err) return err;
  // The raw value is read before the move, because fd no longer holds it once it is moved into
  // open_.
  int raw = fd.Get();
  open_.emplace(root, std::move(fd));
  return raw;
}

Result<int> RootFolders::Check(const std::string& root, bool create, std::optional<uint32_t> owner) {
  auto it = checked_.find(root);
  // A cached check serves when it was made for no owner or for this same owner. One made for uid
  // 1000 and now asked for 1001 falls through, and the root is walked again.
  if (it != checked_.end() && (!it->second.owner || it->second.owner == owner)) return it->second.fd.Get();
  pfs::FolderWalk walk;
  // Every folder on the way, the root included, must have been placed only by root, the agent or
  // `owner`. Any error counts as untrusted.
  walk.trusted = [&](int parent_fd, int folder_fd, const std::string& path, bool) {
    auto [placed, err] = pfs::PlacedOnlyBy(parent_fd, folder_fd, owner, path);
    return !err && placed;
  };
  // A missing folder is made only where just these users could rename what is made there.
  walk.may_make = [&](int parent_fd, const std::string& path) {
    auto [only, err] = pfs::OnlyTheseMayRename(parent_fd, owner, path);
    return !err && only;
  };
  auto [fd, err] = pfs::OpenFolderBeneath(root, create, kFolderMode, walk);
  if (err) return err;
  // Replaced, not added: what the cache walks from is the root's latest
  // check. A root that passed for two owners passed for root alone.
  CheckedRoot& kept = checked_[root];
  kept = CheckedRoot{std::move(fd), owner};
  return kept.fd.Get();
}

// Takes whatever check is cached, for any owner; only when there is none does it check for no
// owner, which is the strictest case.
Result<int> RootFolders::Checked(const std::string& root, bool create) {
  auto it = checked_.find(root);
  if (it != checked_.end()) return it->second.fd.Get();
  return Check(root, create, std::nullopt);
}

Result<int> RootFolders::OpenLocation(const std::string& location, uint32_t mode) {
  // The first place others could change, for the reason.
  std::string shared;
  pfs::FolderWalk walk;
  // `shared` keeps the first path that failed, so that the error below can name it.
  walk.trusted = [&](int parent_fd, int folder_fd, const std::string& path, bool) {
    auto [placed, err] = pfs::PlacedOnlyBy(parent_fd, folder_fd, std::nullopt, path);
    if (!err && placed) return true;
    shared = path;
    return false;
  };
  walk.may_make = [&](int parent_fd, const std::string& path) {
    auto [only, err] = pfs::OnlyRootMayRename(parent_fd, path);
    if (!err && only) return true;
    shared = "what is made in " + path;
    return false;
  };
  auto [fd, err] = pfs::OpenFolderBeneath(location, true, mode, walk);
  // After a successful walk, the location itself must also let only root rename what is inside it,
  // since the entries of every owner are written there. Otherwise the descriptor is dropped and
  // the foreign-folder error is reported.
  if (!err) {
    auto [only, oerr] = pfs::OnlyRootMayRename(fd.Get(), location);
    if (oerr) return oerr;
    if (!only) {
      shared = "what is made in " + location;
      err = pfs::kErrForeignFolder;
    }
  }
  if (Is(err, pfs::kErrForeignFolder)) {
    return Error::New("users other than root may rename or replace " + shared +
                      ", so a restore there could not tell what it wrote from what they put in its place; restore "
                      "into a folder that only root may write, in folders that only root may write (such as a new "
                      "folder in /root)");
  }
  if (err) return err;
  const int raw = fd.Get();
  // Stored as a check for no owner, so later Check and Checked calls on this path reuse it for
  // every owner.
  checked_[location] = CheckedRoot{std::move(fd), std::nullopt};
  return raw;
}

// key_ is a single member buffer, so the returned reference changes on the next call. Root "/srv"
// and rel "a/b" give "/srv", a NUL, then "a/b".
const std::string& FolderCache::KeyOf(const std::string& root, std::string_view rel) {
  // No root holds a NUL: root and relative path cannot run together.
  key_.assign(root);
  key_.push_back('\0');
  key_.append(rel);
  return key_;
}

FolderCache::Kept* FolderCache::Find(const std::string& root, std::string_view rel) {
  auto it = kept_.find(KeyOf(root, rel));
  return it == kept_.end() ? nullptr : &it->second;
}

// A linear scan over at most kFailures entries. A failed root matches every rel below that root.
const Error* FolderCache::FailureOf(const std::string& root, const std::string& rel) const {
  for (const FailedOpen& f : failures_) {
    if (f.root == root && (f.root_failed || f.rel == rel)) return &f.err;
  }
  return nullptr;
}

void FolderCache::AddFailure(const std::string& root, const std::string& rel, bool root_failed, const Error& err) {
  // Once 64 failures are held, new ones are not stored, and those opens are tried again on each
  // call.
  if (!remember_failures_ || failures_.size() >= kFailures) return;
  failures_.push_back({root, rel, root_failed, err});
}

namespace {

// The digest stands in for the path, so the made_ and trusted_ maps stay small.
tree::Md5Digest PlaceOf(const std::string& path) {
  tree::Md5 md5;
  md5.Update(path);
  return md5.Final();
}

}  // namespace

// True only when this cache made the inode and `path` is the place where it made it.
bool FolderCache::MadeAt(uint64_t dev, uint64_t ino, const std::string& path) const {
  auto it = made_.find({dev, ino});
  return it != made_.end() && it->second == PlaceOf(path);
}

bool FolderCache::Trust(int parent_fd, int folder_fd, const std::string& path, std::optional<uint32_t> own_owner) {
  auto [id, err] = pfs::IdentityOf(folder_fd, path);
  // When the folder's identity cannot be read, the folder is not trusted.
  if (err) return false;
  const tree::Md5Digest where = PlaceOf(path);
  // What this cache made is the agent's own at the place it made it (the
  // walk reached it there by name, without following a link); moved, it
  // is looked at as any folder found there. The owner is asked too, since
  // a folder removed meanwhile may leave its inode number to another.
  auto made = made_.find({id.dev, id.ino});
  if (made != made_.end() && made->second == where && pfs::OwnedByAgent(id)) return true;
  auto it = trusted_.find({id.dev, id.ino});
  // Trusted where it was found: moved elsewhere, it is looked at again.
  if (it != trusted_.end() && it->second.path == where && it->second.uid == id.uid) return true;
  // The owner rule applies only to the last folder, where own_owner is set, and never to uid 0. A
  // folder owned by root must pass the placement test.
  bool trusted = own_owner && *own_owner != 0 && id.uid == *own_owner;
  if (!trusted) {
    auto [placed, perr] = pfs::PlacedByRootOnly(parent_fd, folder_fd, path);
    trusted = !perr && placed;
  }
  // Remembered with its place and uid; a visit at another place or with another uid runs the
  // checks again.
  if (trusted) trusted_[{id.dev, id.ino}] = Found{where, id.uid};
  return trusted;
}

std::shared_ptr<const pfs::UniqueFd> FolderCache::Hold(const std::string& root, const std::string& rel) {
  Kept* k = Find(root, rel);
  return k == nullptr ? nullptr : k->fd;
}

void FolderCache::MarkBare(const std::string& root, const std::string& rel) {
  if (Kept* k = Find(root, rel)) k->bare = true;
}

Result<int> FolderCache::Get(const std::string& root, const std::string& rel, bool create, bool create_root,
                             const WriteFor* write_for) {
  return Get(root, rel, create, create_root, write_for, nullptr);
}

Result<int> FolderCache::Get(const std::string& root, const std::string& rel, bool create, bool create_root,
                             const WriteFor* write_for, bool* bare) {
  // Reset first, so that every error path leaves it false.
  if (bare != nullptr) *bare = false;
  if (Kept* k = Find(root, rel)) {
    // A hit only refreshes the folder's use stamp for the eviction below.
    k->used = ++clock_;
    if (bare != nullptr) *bare = k->bare;
    return k->fd->Get();
  }
  if (remember_failures_) {
    if (const Error* err = FailureOf(root, rel)) return *err;
  }
  // The nearest kept ancestor, else the root.
  int from = -1;
  size_t prefix = 0;
  // Tries the longest ancestor first: for "a/b/c" it tries "a/b", then "a". The end > 0 test stops
  // before an empty prefix. On a hit, prefix marks where the rest of the walk starts.
  for (size_t end = rel.rfind('/'); end != std::string::npos && end > 0; end = rel.rfind('/', end - 1)) {
    if (Kept* k = Find(root, std::string_view(rel).substr(0, end))) {
      k->used = ++clock_;
      from = k->fd->Get();
      prefix = end + 1;
      break;
    }
  }
  if (from < 0) {
    // With write_for the root comes from the placement-checked Checked, and otherwise from the
    // plain Get. A root failure is stored with root_failed, so every rel below that root fails at
    // once.
    auto [rootfd, rerr] = write_for != nullptr ? roots_.Checked(root, create_root) : roots_.Get(root, create_root);
    if (rerr) {
      AddFailure(root, rel, true, rerr);
      return rerr;
    }
    from = rootfd;
  }
  // Errors name the whole path, as a walk from the root would.
  const std::string display = prefix == 0 ? root : pfs::JoinedPath(root, std::string_view(rel).substr(0, prefix - 1));
  std::vector<pfs::MadeFolderAt> made;
  pfs::FolderWalk walk;
  walk.made = &made;
  walk.known = [this](uint64_t dev, uint64_t ino) {
    return made_.count({dev, ino}) > 0 || trusted_.count({dev, ino}) > 0;
  };
  if (write_for != nullptr) {
    walk.trusted = [&](int parent_fd, int folder_fd, const std::string& path, bool last) {
      // Only the last folder gets own_owner; the folders above it must pass the root placement
      // test.
      return Trust(parent_fd, folder_fd, path, last ? write_for->own_owner : std::nullopt);
    };
  }
  auto [fd, err] = pfs::OpenFolderBelow(from, display, std::string_view(rel).substr(prefix), create, kFolderMode, walk);
  // Made folders are recorded even when the walk then fails, so a retry trusts what this cache
  // made at those places.
  for (const pfs::MadeFolderAt& m : made) made_[{m.dev, m.ino}] = PlaceOf(m.path);
  if (err) {
    AddFailure(root, rel, false, err);
    return err;
  }
  // When full, the least recently used folder is dropped by a linear scan before the insert. Its
  // descriptor stays open for anyone still holding it through Hold.
  if (kept_.size() >= kKept) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    kept_.erase(oldest);
  }
  Kept& k = kept_[KeyOf(root, rel)];
  k = Kept{std::make_shared<pfs::UniqueFd>(std::move(fd)), ++clock_};
  return k.fd->Get();
}

RestoreWriter::RestoreWriter(RootFolders& roots, bool create_roots) : folders_(roots), create_roots_(create_roots) {}

Result<int> RestoreWriter::FolderOf(const RestoreEntry& e, bool create) {
  // An empty WriteFor has no own_owner, so every existing folder on the way must pass the
  // placement test.
  const WriteFor write_for;
  return folders_.Get(e.root, e.rel_dir, create, create && create_roots_, &write_for);
}

Result<std::shared_ptr<const pfs::UniqueFd>> RestoreWriter::HoldFolderOf(const RestoreEntry& e, bool* bare) {
  const WriteFor write_for;
  auto [dirfd, derr] = folders_.Get(e.root, e.rel_dir, true, create_roots_, &write_for, bare);
  if (derr) return derr;
  // Comparing descriptors confirms that Hold found the same kept entry that Get just returned.
  std::shared_ptr<const pfs::UniqueFd> held = folders_.Hold(e.root, e.rel_dir);
  if (!held || held->Get() != dirfd) return Error::New("the folder of " + e.target + " is not kept open");
  return held;
}

RestoreResult<RestoreWriter::Folder> RestoreWriter::MakeFolder(const RestoreEntry& e, std::optional<uint32_t> owner,
                                                               std::optional<uint32_t> recorded_mode) {
  auto [folder, err] = FindOrMake(e, owner, recorded_mode);
  // Every cause is wrapped the same way, as kIncomplete.
  if (err) return {{}, RestoreFailure::Of(Failure::kIncomplete, "Failed to recreate folder structure", err)};
  return {folder, {}};
}

Result<RestoreWriter::Folder> RestoreWriter::FindOrMake(const RestoreEntry& e, std::optional<uint32_t> owner,
                                                        std::optional<uint32_t> recorded_mode) {
  // The folder itself is trusted by its own record; those above it as any
  // folder on the way.
  const WriteFor write_for{owner};
  // rel_dir "a" and name "b" give "a/b"; an empty rel_dir gives "b".
  const std::string rel = JoinRel(e.rel_dir, e.name);
  auto [fd, err] = folders_.Get(e.root, rel, true, create_roots_, &write_for);
  if (err) return err;
  Folder folder;
  auto [id, ierr] = pfs::IdentityOf(fd, e.target);
  if (ierr) return ierr;
  folder.id = id;
  const bool made_here = folders_.MadeAt(id.dev, id.ino, pfs::JoinedPath(e.root, rel));
  // A folder made here inherits its parent's default ACL, and only the
  // agent could give it one later: without one, files made in it have no
  // ACL to read back.
  if (made_here && pfs::OwnedByAgent(id)) {
    auto [inherits, aerr] = pfs::HasDefaultAcl(fd, e.target);
    if (!aerr && !inherits) folders_.MarkBare(e.root, rel);
  }
  // Others could read what is written below a found folder more open than
  // recorded: it is its owner's alone until its own security goes on.
  if (!made_here && recorded_mode) {
    auto [more, merr] = pfs::MoreOpenThan(fd, *recorded_mode, e.target);
    if (merr) return merr;
    if (more) {
      if (Error nerr = pfs::NarrowToOwner(fd, e.target)) return nerr;
      folder.narrowed = true;
    }
  }
  return folder;
}

Result<pfs::UniqueFd> RestoreWriter::OpenFolder(const RestoreEntry& e) {
  const WriteFor write_for;
  // An empty name is the root entry: the root is opened without being made, then reopened for
  // listing.
  if (e.name.empty()) {
    auto [fd, err] = folders_.Get(e.root, "", false, false, &write_for);
    if (err) return err;
    return pfs::ReopenForListing(fd, e.target);
  }
  // Otherwise the parent is reached without making anything, and the child is opened for listing
  // from it.
  auto [dirfd, derr] = FolderOf(e, false);
  if (derr) return derr;
  return pfs::OpenChildFolderForListing(dirfd, e.name, e.target);
}

}  // namespace strova::tasks
