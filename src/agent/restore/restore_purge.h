// The restore's purge: below each selected path, what the restore did not
// deliver is deleted, walking without following links and through open
// folders (the walk's root reached from "/"). It acts only through what it
// holds: each folder is entered through a descriptor compared with what its
// listing found (and with what the restore delivered there), the selected
// folders through those it checked before anything was purged; each folder
// is listed once, and an entry is deleted only while it is still the one
// listed. Whatever moves in meanwhile stays. Kept whatever was delivered:
// the excluded paths (matched as the backup's path filter matches them, so
// a wildcard pattern keeps what it left out of the backup), the agent's own
// folders, the volumes' tree-database folders, other mounted file systems
// and, below a base folder, the base folder's own entries (it may hold
// unrelated files).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/restore/restore_failure.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "platform/fs/find_data.h"
#include "platform/fs/restore_target.h"
#include "tree/matcher/matcher.h"
#include "tree/md5.h"

namespace strova::tasks {

// The targets the restore delivered, with all their ancestors, as the MD5 of
// each path's text; and the files and folders it wrote or checked, by
// identity, which the purge never deletes wherever they are.
class RestoredPaths {
 public:
  // Marks `target` and every folder above it.
  void Mark(std::string_view target);
  bool Contains(std::string_view path) const;

  // The file or folder (device, inode) the restore left at `target`,
  // which must still be there when the purge starts.
  void Delivered(std::string_view target, uint64_t dev, uint64_t ino);
  // What was delivered at `path`, if anything was.
  const std::pair<uint64_t, uint64_t>* DeliveredAt(std::string_view path) const;
  uint64_t DeliveredCount() const { return delivered_.size(); }
  // Whether the restore wrote or checked this file or folder.
  bool Wrote(uint64_t dev, uint64_t ino) const { return identities_.count({dev, ino}) > 0; }

 private:
  struct DigestHash {
    size_t operator()(const tree::Md5Digest& d) const;
  };
  struct IdHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& id) const;
  };
  std::unordered_set<tree::Md5Digest, DigestHash> paths_;
  std::unordered_map<tree::Md5Digest, std::pair<uint64_t, uint64_t>, DigestHash> delivered_;
  std::unordered_set<std::pair<uint64_t, uint64_t>, IdHash> identities_;
};

struct PurgeCounts {
  uint64_t purged = 0;  // entries deleted
  uint64_t failed = 0;  // entries that could not be walked or deleted
  // Delivered entries no longer where the restore left them (moved,
  // replaced, deleted): the purge then deletes nothing.
  uint64_t missing = 0;
  // Selected paths at and below which nothing was delivered: never purged.
  uint64_t not_arrived = 0;
};

class Purge {
 public:
  // `keep`: absolute paths kept with everything below them. `base`: the
  // base folder, whose own entries are never deleted, open as `base_fd`
  // (paths below it are reached from there, the others from "/").
  Purge(const Ctx& ctx, const RestoredPaths& restored, std::vector<std::string> keep,
        std::optional<std::string> base, int base_fd, PurgeCounts& counts);

  // The exclusions for the next Run: `excluded` matches the volume-relative
  // paths (as the backup's filter) of the volume mounted at `mountpoint`
  // where the recorded paths lie; none keeps nothing.
  void SetExclusions(std::shared_ptr<const matcher::Matcher> excluded, std::string mountpoint);

  // Where the entries that cannot be walked or deleted are reported (as a
  // kPurge failure, with the path); by default they are logged and counted
  // in PurgeCounts::failed. An error the reporter hands back (a
  // cancellation) ends the purge with it.
  using Reporter = std::function<Error(const RestoreFailure& failure, const std::string& path)>;
  void ReportFailuresTo(Reporter report) { report_ = std::move(report); }

  // Where the deletions go (by default the machine's own calls).
  void RemoveThrough(platform::fs::RestoreTarget& target) { target_ = &target; }

  // Purges below the absolute `root` (the target of a selected path below
  // which something was delivered), through the folder Verify checked
  // there (or opened now, when it did not run). Entries that cannot be
  // walked or deleted are logged and counted; what the restore wrote or
  // checked is never deleted, wherever it is. The error is the cancellation
  // error when the context ends (or the error a report handed back), or why
  // the root itself could not be walked (a missing root has nothing to
  // purge); a root that is no longer the folder checked (or delivered)
  // there is not purged at all, an error.
  Error Run(const std::string& root);

  // Counts the delivered entries at or below `root` that are where the
  // restore left them (`in_place`); each delivered path that holds another
  // entry now is named in a warning. The folder at `root` stays open for
  // Run, a mount point as well as any other.
  Error Verify(const std::string& root, uint64_t& in_place);

 private:
  // A selected root as the purge found it: its folder's descriptor (none
  // for a file), reached through its parent's, and what was there.
  struct CheckedRoot {
    platform::fs::UniqueFd parent;  // none for "/"
    std::string name;
    platform::fs::ChildStat found;
    platform::fs::UniqueFd folder;
  };
  // The root, opened once.
  Result<CheckedRoot*> OpenRoot(const std::string& root);
  // Whether the folder listed as `found` at `path` may be entered: it is the
  // one delivered there, when one was.
  bool IsDelivered(const std::string& path, const platform::fs::ChildStat& found) const;

  Result<platform::fs::UniqueFd> OpenFolder(const std::string& path) const;
  bool Kept(const std::string& path) const;
  bool Excluded(const std::string& path) const;
  void Failed(const char* msg, const std::string& path, const Error& err);
  // Why the purge stops: its context ended, or a failure reported came
  // back as an error.
  Error Stopped() const;
  // Deletes `name`, listed as `listed`, with everything below it but the
  // excluded entries; true when it is gone.
  bool RemoveAllBut(int dirfd, const std::string& name, const std::string& path,
                    const platform::fs::ChildStat& listed);
  bool HoldsKept(const std::string& path) const;
  bool MayRemove(const std::string& path) const;
  void Remove(int dirfd, const std::string& name, const std::string& path, const platform::fs::ChildStat& listed);
  Error Walk(int dirfd, const std::string& folder);
  void VerifyEntry(const platform::fs::ChildStat& cs, const std::string& path, uint64_t& in_place);
  Error VerifyWalk(int dirfd, const std::string& folder, uint64_t& in_place);

  Ctx ctx_;
  const RestoredPaths& restored_;
  std::vector<std::string> keep_;
  std::shared_ptr<const matcher::Matcher> excluded_;
  std::string mountpoint_;
  std::optional<std::string> base_;
  int base_fd_;
  PurgeCounts& counts_;
  Reporter report_;
  Error stopped_;  // the first error the reporter handed back
  platform::fs::RestoreTarget* target_;
  std::map<std::string, CheckedRoot> checked_;
};

// What the purge of one restore works from.
struct PurgePlan {
  std::vector<std::string> inclusions;  // the selected paths, as recorded
  std::vector<std::string> exclusions;  // the request's, paths or patterns
  std::vector<std::string> keep;        // absolute paths kept with everything below
  std::vector<std::string> volume_roots;  // the local volumes' mount points; their tree databases are kept
  std::optional<std::string> base;      // the cleaned base folder, open as base_fd
  int base_fd = -1;
  // Where the deletions go; the machine's own calls when none.
  platform::fs::RestoreTarget* target = nullptr;
};

// The plan of a restore's purge, made when the restore starts: below the
// selected paths `inclusions`, keeping the request's `exclusions`, the
// agent's own folders (`keep`) and the tree databases of the volumes
// mounted at `volume_roots`, wherever the restore goes (below a base folder
// "/" the targets are the volumes' own paths). Below the absolute folder
// `base`, which the restore keeps open as `base_fd`, the base folder's own
// entries are kept too.
PurgePlan PlanPurge(std::vector<std::string> inclusions, std::vector<std::string> exclusions,
                    std::vector<std::string> keep, std::vector<std::string> volume_roots,
                    const std::optional<std::string>& base, int base_fd);

// Purges below the target of each selected path below which something was
// delivered, once every delivered entry is found where the restore left it.
// Otherwise nothing is purged and `counts.missing` says how many were not:
// no error of the purge, the restore is incomplete by them. An exclusion
// that is neither an absolute path nor a pattern starting with "*" purges
// nothing (an error); cancellation ends the purge with its error; otherwise
// the first selected path that could not be walked is the error.
Error PurgeSelections(const Ctx& ctx, const RestoredPaths& restored, const PurgePlan& plan, PurgeCounts& counts,
                      Purge::Reporter report);

}  // namespace strova::tasks
