// The restore's folders: folders reached from their roots through open
// folders (a root itself from "/"), never through a link, made when missing
// and trusted only as their owners and places allow. The target files in
// them are the file writer's (file_writer.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/restore/restore_checks.h"
#include "agent/restore/restore_failure.h"
#include "agent/restore/restore_records.h"
#include "core/result.h"
#include "platform/fs/restore_target.h"
#include "tree/md5.h"

namespace strova::tasks {

// Open root folders, each reached once from "/" and then kept, so that a
// link planted in a root's place later changes nothing. A root is a place
// the task names: the location (below which the restore goes), or in place
// the folder that holds a selected path.
class RootFolders {
 public:
  // For reads (the local copies compared): the root as it is; `create`
  // makes it (and its missing parents). Failures are not kept: a later call
  // tries again.
  Result<int> Get(const std::string& root, bool create);

  // For writes: the root reached from "/" through folders only root (or the
  // agent's own user) and `owner`, when given, could have put at their
  // places, the root itself included (platform::fs::PlacedOnlyBy): the
  // backup records none of them, so only their places tell whether what the
  // restore writes below reaches where it should. `owner` is the recorded
  // owner of the selected path written there: that user could only misplace
  // their own. Missing folders are made (`create`) only where nobody else
  // could move them. Otherwise kErrForeignFolder. A root checked for one
  // owner is checked again for another; one checked for none serves all.
  Result<int> Check(const std::string& root, bool create, std::optional<uint32_t> owner);
  // The root as Check last let it through, else checked for root alone.
  Result<int> Checked(const std::string& root, bool create);

  // The location of a restore below another folder, made when missing: only
  // when nobody but root can rename or replace it, nor any folder on its way
  // from "/" (the restore writes the entries of every owner below it, and
  // will meet there again what it makes now). Otherwise an error that says
  // so and what to do, before anything is made.
  Result<int> OpenLocation(const std::string& location, uint32_t mode);

 private:
  struct CheckedRoot {
    platform::fs::UniqueFd fd;
    std::optional<uint32_t> owner;
  };
  std::map<std::string, platform::fs::UniqueFd> open_;
  std::map<std::string, CheckedRoot> checked_;
};

// For writes below a folder: every existing folder on the way from the
// root must be trusted (see RestoreWriter::MakeFolder).
struct WriteFor {
  // The recorded owner of the walk's last folder, when the walk is made for
  // that folder's own entry: an existing folder there that belongs to this
  // owner (other than root) is trusted.
  std::optional<uint32_t> own_owner;
};

// Open folders below roots, the most recently used ones kept: a folder is
// reached from its nearest kept ancestor (or its root), so consecutive
// files of one folder, and the folders of one parent, cost no walk from the
// root.
class FolderCache {
 public:
  explicit FolderCache(RootFolders& roots) : roots_(roots) {}
  // The folder `rel` below `root`; `create` makes missing folders, the root
  // included when `create_root`. The descriptor stays valid until the next
  // call. With `write_for`, the root is the one RootFolders::Checked gives,
  // and an existing folder on the way from the root (the root not
  // included) that this cache did not make at that very place, and does
  // not trust, fails the call with kErrForeignFolder: it is trusted when it
  // belongs to root (or the agent) in a folder where nobody else could have
  // put it, or (the last folder) to `write_for->own_owner`; once trusted at
  // its place it stays so there. A folder this cache made and that was
  // moved is a found folder where it is now.
  Result<int> Get(const std::string& root, const std::string& rel, bool create, bool create_root,
                  const WriteFor* write_for = nullptr);
  // The same, and whether the folder is one this cache made where nothing
  // could give it a default ACL (MarkBare), so that what is made in it
  // carries no ACL.
  Result<int> Get(const std::string& root, const std::string& rel, bool create, bool create_root,
                  const WriteFor* write_for, bool* bare);
  // The kept folder `rel` below `root`, which this cache made and found
  // without a default ACL, is said to be bare by Get while it stays kept:
  // only the agent could give it one.
  void MarkBare(const std::string& root, const std::string& rel);

  // The kept folder `rel` below `root`, as the last Get left it, shared: it
  // stays open for its holder (a write on another thread) after the cache
  // lets it go. Null when it is not kept.
  std::shared_ptr<const platform::fs::UniqueFd> Hold(const std::string& root, const std::string& rel);

  // Whether this cache made the folder (device, inode) at `path` (its
  // root joined with its relative path).
  bool MadeAt(uint64_t dev, uint64_t ino, const std::string& path) const;

  // From now on a folder that could not be opened (or whose root could not)
  // fails again at once, until ForgetFailures: for reads, within one reply
  // of the service, where a missing local copy would otherwise be looked for
  // from "/" for every file.
  void RememberFailures(bool on) { remember_failures_ = on; }
  void ForgetFailures() { failures_.clear(); }

 private:
  struct Kept {
    std::shared_ptr<platform::fs::UniqueFd> fd;
    uint64_t used = 0;
    bool bare = false;
  };
  struct FailedOpen {
    std::string root;
    std::string rel;  // the root itself failed when `root_failed`
    bool root_failed = false;
    Error err;
  };
  // Enough for the folders of one batch of the service (a thousand
  // entries), so that each is walked to once, while two caches stay far
  // below the usual limit of open descriptors.
  static constexpr size_t kKept = 128;
  static constexpr size_t kFailures = 64;

  Kept* Find(const std::string& root, std::string_view rel);
  // The key of `rel` below `root` in kept_, built in key_.
  const std::string& KeyOf(const std::string& root, std::string_view rel);
  const Error* FailureOf(const std::string& root, const std::string& rel) const;
  void AddFailure(const std::string& root, const std::string& rel, bool root_failed, const Error& err);
  // Whether the existing folder `folder_fd` found at `path` in `parent_fd`
  // may be written into.
  bool Trust(int parent_fd, int folder_fd, const std::string& path, std::optional<uint32_t> own_owner);

  RootFolders& roots_;
  std::unordered_map<std::string, Kept> kept_;  // by KeyOf
  std::string key_;
  // The folders this cache made, each with the MD5 of the path where it
  // made it: moved elsewhere, it is a found folder there.
  std::map<std::pair<uint64_t, uint64_t>, tree::Md5Digest> made_;
  // Existing folders found trusted: where each was (the MD5 of its path,
  // so that millions of them stay small), and its owner then.
  struct Found {
    tree::Md5Digest path;
    uint32_t uid = 0;
  };
  std::map<std::pair<uint64_t, uint64_t>, Found> trusted_;
  uint64_t clock_ = 0;
  bool remember_failures_ = false;
  std::vector<FailedOpen> failures_;
};

class RestoreWriter {
 public:
  // `create_roots`: roots may be missing and are then made (below a base
  // folder); in place they must exist. Folders are made owner-only (0700)
  // and files owner-only (0600) until their recorded security goes on.
  RestoreWriter(RootFolders& roots, bool create_roots);

  // The folder that holds entry `e`; every existing folder on the way is
  // one the restore may trust (FolderCache::Get), and new ones are made
  // when `create`.
  Result<int> FolderOf(const RestoreEntry& e, bool create);
  // The folder that holds entry `e`, reached and made as for a write into
  // its target, held open for a write on another thread; `bare` as
  // FolderCache::Get says.
  Result<std::shared_ptr<const platform::fs::UniqueFd>> HoldFolderOf(const RestoreEntry& e, bool* bare);

  using Folder = MadeFolder;
  // Creates the folder entry `e` (with missing parents below its root),
  // whose recorded owner is `owner`, or opens it when it is there. An
  // existing folder is used only when it is trusted: it belongs to its
  // recorded owner (other than root), or to root in a folder where nobody
  // but root can rename or remove it (so nobody else put it there);
  // otherwise kErrForeignFolder, and nothing is written below it. A found
  // folder that lets others do more than `recorded_mode` does is made its
  // owner's alone (0700) before anything is written below it; its own
  // security goes on at the end. A failure is kIncomplete: "Failed to
  // recreate folder structure", with its cause.
  RestoreResult<Folder> MakeFolder(const RestoreEntry& e, std::optional<uint32_t> owner,
                                   std::optional<uint32_t> recorded_mode);
  // The folder entry `e` itself, open for reading, reached from its parent
  // without following a link.
  Result<platform::fs::UniqueFd> OpenFolder(const RestoreEntry& e);

 private:
  Result<Folder> FindOrMake(const RestoreEntry& e, std::optional<uint32_t> owner,
                            std::optional<uint32_t> recorded_mode);

  FolderCache folders_;
  bool create_roots_;
};

}  // namespace strova::tasks
