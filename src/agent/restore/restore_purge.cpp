/*
 * Removes whatever lies in the selected folders that the restore did not deliver, after first
 * checking that each delivered entry still sits where the restore left it. RestoredPaths holds
 * digests of delivered paths and all their ancestors, plus the device and inode each delivery
 * produced; Purge consults it while walking folders through descriptors opened relative to their
 * parents. PurgeSelections sets the order: Verify over every inclusion, then, only when no
 * delivered entry is missing, Run over each inclusion with that volume's exclusions set. OpenRoot
 * caches each root, so Run compares against the same folder identity Verify saw. Failures go to
 * the reporter when one is set, else they are counted and logged.
 */
#include "agent/restore/restore_purge.h"

#include <algorithm>
#include <cstring>

#include "agent/restore/restore_checks.h"
#include "filesystem/paths.h"
#include "log/log.h"
#include "platform/fs/restore_target.h"
#include "tree/matcher/pattern_trie.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;

// Paths are held as MD5 digests, so each set entry has a fixed size whatever the path's length.
tree::Md5Digest PathDigest(std::string_view path) {
  tree::Md5 md5;
  md5.Update(path);
  return md5.Final();
}

}  // namespace

size_t RestoredPaths::DigestHash::operator()(const tree::Md5Digest& d) const {
  // The leading bytes of an MD5 digest are already evenly spread, so they serve as the hash
  // directly; memcpy avoids an unaligned read.
  size_t h;
  std::memcpy(&h, d.data(), sizeof(h));
  return h;
}

void RestoredPaths::Mark(std::string_view target) {
  std::string_view p = target;
  // Marks the target, then each ancestor via ParentOf: marking "/srv/data/docs/a" also marks
  // "/srv/data/docs", "/srv/data", "/srv" and "/", so Contains on any ancestor tells whether
  // something arrived below it.
  for (;;) {
    // A folder already marked has its ancestors marked too.
    if (!paths_.insert(PathDigest(p)).second) break;
    std::string_view parent = ParentOf(p);
    // ParentOf("/") is "/", which ends the loop at the root.
    if (parent == p) break;
    p = parent;
  }
}

bool RestoredPaths::Contains(std::string_view path) const { return paths_.count(PathDigest(path)) > 0; }

size_t RestoredPaths::IdHash::operator()(const std::pair<uint64_t, uint64_t>& id) const {
  // Spreads the inode across the word before folding in the device, so the pair hashes as one
  // value.
  return std::hash<uint64_t>()(id.second * 0x9e3779b97f4a7c15ULL ^ id.first);
}

void RestoredPaths::Delivered(std::string_view target, uint64_t dev, uint64_t ino) {
  // A later delivery at the same path replaces the identity DeliveredAt returns, but the earlier
  // identity stays in identities_.
  delivered_[PathDigest(target)] = {dev, ino};
  identities_.insert({dev, ino});
}

const std::pair<uint64_t, uint64_t>* RestoredPaths::DeliveredAt(std::string_view path) const {
  // nullptr means nothing was delivered at that path.
  auto it = delivered_.find(PathDigest(path));
  return it == delivered_.end() ? nullptr : &it->second;
}

Purge::Purge(const Ctx& ctx, const RestoredPaths& restored, std::vector<std::string> keep,
             std::optional<std::string> base, int base_fd, PurgeCounts& counts)
    : ctx_(ctx),
      restored_(restored),
      keep_(std::move(keep)),
      base_(std::move(base)),
      base_fd_(base_fd),
      counts_(counts),
      target_(pfs::DefaultRestoreTarget().get()) {}

void Purge::Failed(const char* msg, const std::string& path, const Error& err) {
  // With a reporter set, the failure goes to it instead of to the counts and log; the first error
  // the reporter returns is kept in stopped_ and ends the walk at its next Stopped check.
  if (report_) {
    Error rerr = report_(RestoreFailure::Of(Failure::kPurge, msg, err), path);
    if (rerr && !stopped_) stopped_ = std::move(rerr);
    return;
  }
  ++counts_.failed;
  log::Warn(msg, "path", path, "error", err);
}

Error Purge::Stopped() const {
  if (stopped_) return stopped_;
  // A stored reporter error takes precedence over the context's cancellation.
  return ctx_->Done() ? ctx_->Err() : Error();
}

void Purge::SetExclusions(std::shared_ptr<const matcher::Matcher> excluded, std::string mountpoint) {
  excluded_ = std::move(excluded);
  mountpoint_ = std::move(mountpoint);
}

bool Purge::Kept(const std::string& path) const {
  for (const std::string& k : keep_) {
    if (filesystem::IsAtOrBelow(k, path)) return true;
  }
  return Excluded(path);
}

bool Purge::Excluded(const std::string& path) const {
  // Until SetExclusions is called, nothing is excluded.
  if (!excluded_) return false;
  // The recorded path, then volume-relative with "\" as the filter sees it.
  std::string recorded = path;
  if (base_) {
    if (!filesystem::IsAtOrBelow(*base_, path)) return false;
    // Below a base, the target maps back to its recorded path: base "/r" and "/r/srv/data/x" give
    // "/srv/data/x"; a target outside the base matches no exclusion.
    recorded = "/" + filesystem::RelativeTo(*base_, path);
  }
  if (!filesystem::IsAtOrBelow(mountpoint_, recorded)) return false;
  // With mount point "/srv", "/srv/data/x" becomes "\data\x", the volume-relative backslash form
  // the patterns are compared against.
  std::string rel = "\\" + filesystem::RelativeTo(mountpoint_, recorded);
  for (char& c : rel) {
    if (c == '/') c = '\\';
  }
  return excluded_->Match(rel);
}

bool Purge::HoldsKept(const std::string& path) const {
  for (const std::string& k : keep_) {
    // True when a kept path lies at or below `path`: such a folder cannot be removed whole and is
    // walked instead.
    if (filesystem::IsAtOrBelow(path, k)) return true;
  }
  return false;
}

bool Purge::MayRemove(const std::string& path) const {
  // Below a base, neither the base nor its direct children (such as "/r/srv") are ever removed; in
  // place, any path may be.
  return !base_ || (path != *base_ && ParentOf(path) != *base_);
}

Result<pfs::UniqueFd> Purge::OpenFolder(const std::string& path) const {
  // Targets below the base are opened through base_fd by their path relative to it, not by
  // absolute path.
  if (base_ && filesystem::IsAtOrBelow(*base_, path)) {
    return pfs::OpenFolderBelow(base_fd_, *base_, filesystem::RelativeTo(*base_, path), false, 0);
  }
  return pfs::OpenFolderBeneath(path, "", false, 0);
}

bool Purge::IsDelivered(const std::string& path, const pfs::ChildStat& found) const {
  const std::pair<uint64_t, uint64_t>* id = restored_.DeliveredAt(path);
  // A path with no recorded delivery passes; one with a recorded delivery must have the device and
  // inode found now.
  return id == nullptr || (id->first == found.dev && id->second == found.ino);
}

Result<Purge::CheckedRoot*> Purge::OpenRoot(const std::string& root) {
  // Each root is opened once and cached, so Run uses the same parent descriptor and recorded
  // identity that Verify checked.
  auto it = checked_.find(root);
  if (it != checked_.end()) return &it->second;
  CheckedRoot r;
  const std::string parent(ParentOf(root));
  // "/" is its own parent: it is opened directly and no parent descriptor is kept, so Run skips
  // its swapped-name check for it.
  if (parent == root) {
    Result<pfs::UniqueFd> top = pfs::OpenFolderBeneath(root, "", false, 0);
    if (!top.err) top = pfs::ReopenForListing(top.value.Get(), root);
    if (top.err) return top.err;
    auto [id, ierr] = pfs::IdentityOf(top.value.Get(), root);
    if (ierr) return ierr;
    r.found.exists = r.found.folder = true;
    r.found.dev = id.dev;
    r.found.ino = id.ino;
    r.folder = std::move(top.value);
  } else {
    r.name = filesystem::RelativeTo(parent, root);
    auto [pfd, perr] = OpenFolder(parent);
    if (perr) return perr;
    // The root is stat'ed by name through its parent's descriptor; r.found keeps the device and
    // inode Run compares against later.
    auto [cs, serr] = pfs::StatChildAt(pfd.Get(), r.name, root);
    if (serr) return serr;
    // The selected folder itself may be a mount point (a whole volume):
    // it is walked like any other.
    if (cs.exists && cs.folder) {
      // Only an existing folder is opened; otherwise r.folder stays unopened and callers see
      // found.exists or found.folder false.
      auto [fd, err] = pfs::OpenListedFolderAt(pfd.Get(), r.name, cs, root);
      if (err) return err;
      r.folder = std::move(fd);
    }
    r.parent = std::move(pfd);
    r.found = cs;
  }
  return &checked_.emplace(root, std::move(r)).first->second;
}

Error Purge::Run(const std::string& root) {
  if (Error stop = Stopped()) return stop;
  // Relative roots are refused before anything is opened.
  if (root.empty() || root.front() != '/') return Error::New("cannot walk " + root + ": not an absolute path");
  // Nothing arrived at or below it: nothing is purged there.
  if (!restored_.Contains(root)) return {};
  auto [r, err] = OpenRoot(root);
  // A root that no longer exists has nothing to purge and is not an error.
  if (err) return pfs::IsNotFound(err) ? Error() : err;
  if (!r->found.exists || !r->found.folder) return {};
  // A name swapped since the check purges nothing there: what now holds
  // the name is not what was checked, and what was checked is elsewhere.
  if (r->parent.Get() >= 0) {
    auto [now, serr] = pfs::StatChildAt(r->parent.Get(), r->name, root);
    if (serr) return serr;
    if (!now.exists || now.dev != r->found.dev || now.ino != r->found.ino) {
      return Wrap(pfs::kErrEntryChanged, "cannot walk " + root + ": nothing is purged there: ");
    }
  }
  if (!IsDelivered(root, r->found)) {
    return Error::New("cannot walk " + root + ": it is not the folder the restore delivered, nothing is purged there");
  }
  // Listing and stat failures inside Walk are reported per entry; only a stop comes back from it.
  if (Error werr = Walk(r->folder.Get(), root)) return werr;
  // A report that came back after the walk's last entry.
  return stopped_;
}

void Purge::Remove(int dirfd, const std::string& name, const std::string& path, const pfs::ChildStat& listed) {
  log::Trace("Purging unrestored entry", "path", path);
  // Something below may match an exclusion, or be what the restore wrote
  // moved there: each entry is looked at.
  if (RemoveAllBut(dirfd, name, path, listed)) ++counts_.purged;
}

bool Purge::RemoveAllBut(int dirfd, const std::string& name, const std::string& path, const pfs::ChildStat& listed) {
  // Depth first: a folder is removed only after all its children are; false means something was
  // left, so no ancestor is removed over it.
  if (listed.folder) {
    // Entered only as the folder listed: one moved into its place is not.
    auto [sub, oerr] = pfs::OpenListedFolderAt(dirfd, name, listed, path);
    Result<std::vector<std::string>> names;
    if (!oerr) names = pfs::SortedNames(sub.Get(), path);
    if (Error err = oerr ? oerr : names.err) {
      Failed("Failed to purge unrestored entry", path, err);
      return false;
    }
    bool all = true;
    for (const std::string& n : names.value) {
      const std::string child = JoinName(path, n);
      // Once stopped, the remaining children are left in place, and so is the folder.
      if (Stopped() || Kept(child)) {
        all = false;
        continue;
      }
      auto [cs, serr] = pfs::StatChildAt(sub.Get(), n, child);
      if (serr) {
        Failed("Failed to purge unrestored entry", child, serr);
        all = false;
        continue;
      }
      if (!cs.exists) continue;
      // An entry for which restored_.Wrote holds by device and inode is kept, and so is every
      // folder above it.
      if (restored_.Wrote(cs.dev, cs.ino)) {
        all = false;
        continue;
      }
      // A file system mounted below is never entered or removed.
      if (cs.crossing) {
        Failed("Failed to purge unrestored entry", child, Error::New("another file system is mounted there"));
        all = false;
        continue;
      }
      if (!RemoveAllBut(sub.Get(), n, child, cs)) all = false;
    }
    if (!all) return false;
  }
  // A folder is empty by now, unless something was moved into it: then it
  // stays, with what was moved in.
  if (Error err = target_->RemoveListed(dirfd, name, listed, path)) {
    Failed("Failed to purge unrestored entry", path, err);
    return false;
  }
  return true;
}

Error Purge::Walk(int dirfd, const std::string& folder) {
  if (Error stop = Stopped()) return stop;
  // A folder that cannot be listed is reported and skipped; its siblings are still walked.
  auto [names, err] = pfs::SortedNames(dirfd, folder);
  if (err) {
    Failed("Failed to walk included directory", folder, err);
    return {};
  }
  for (const std::string& name : names) {
    if (Error stop = Stopped()) return stop;
    const std::string path = JoinName(folder, name);
    if (Kept(path)) continue;
    auto [cs, serr] = pfs::StatChildAt(dirfd, name, path);
    if (serr) {
      Failed("Failed to walk included directory", path, serr);
      continue;
    }
    // Vanished entries and mount points below are left alone.
    if (!cs.exists || cs.crossing) continue;
    // What this restore wrote stays, whatever its name now.
    if (restored_.Wrote(cs.dev, cs.ino) && !restored_.Contains(path)) continue;
    // Entries on a delivered path, holding a kept path, or being the base or one of its children
    // are not removed; folders among them may be descended into.
    if (restored_.Contains(path) || HoldsKept(path) || !MayRemove(path)) {
      // Below a base folder only what the backup recorded is walked.
      if (!cs.folder || (!MayRemove(path) && !restored_.Contains(path))) continue;
      // A delivered folder whose identity has changed is not walked: what lies in it is not what
      // the restore put there.
      if (!IsDelivered(path, cs)) {
        Failed("Failed to walk included directory", path,
               Error::New("it is not the folder the restore delivered there, nothing is purged in it"));
        continue;
      }
      auto [sub, oerr] = pfs::OpenListedFolderAt(dirfd, name, cs, path);
      if (oerr) {
        Failed("Failed to walk included directory", path, oerr);
        continue;
      }
      if (Error werr = Walk(sub.Get(), path)) return werr;
      continue;
    }
    // Everything else in a walked folder was not delivered and is removed.
    Remove(dirfd, name, path, cs);
  }
  return {};
}

void Purge::VerifyEntry(const pfs::ChildStat& cs, const std::string& path, uint64_t& in_place) {
  // Only paths with a recorded delivery count; PurgeSelections compares the total with
  // DeliveredCount.
  const std::pair<uint64_t, uint64_t>* id = restored_.DeliveredAt(path);
  if (id == nullptr) return;
  if (cs.exists && cs.dev == id->first && cs.ino == id->second) {
    ++in_place;
    return;
  }
  // A moved entry is only warned about here; the shortfall in in_place is what stops the purge.
  log::Warn("Restored entry is no longer where the restore left it", "path", path);
}

Error Purge::Verify(const std::string& root, uint64_t& in_place) {
  if (ctx_->Done()) return ctx_->Err();
  if (root.empty() || root.front() != '/') return Error::New("cannot walk " + root + ": not an absolute path");
  if (!restored_.Contains(root)) return {};
  auto [r, err] = OpenRoot(root);
  // Unlike Run, a root that cannot be opened is returned as an error, which PurgeSelections counts
  // as missing.
  if (err) return err;
  VerifyEntry(r->found, root, in_place);
  if (r->folder.Get() < 0) return {};
  return VerifyWalk(r->folder.Get(), root, in_place);
}

Error Purge::VerifyWalk(int dirfd, const std::string& folder, uint64_t& in_place) {
  if (ctx_->Done()) return ctx_->Err();
  auto [names, err] = pfs::SortedNames(dirfd, folder);
  if (err) return err;
  for (const std::string& name : names) {
    const std::string path = JoinName(folder, name);
    // Only delivered paths and their ancestors are entered; other entries hold no delivery.
    if (!restored_.Contains(path)) continue;
    auto [cs, serr] = pfs::StatChildAt(dirfd, name, path);
    // Any failure ends verification of this root.
    if (serr) return serr;
    VerifyEntry(cs, path, in_place);
    if (!cs.exists || !cs.folder || cs.crossing) continue;
    auto [sub, oerr] = pfs::OpenListedFolderAt(dirfd, name, cs, path);
    if (oerr) return oerr;
    if (Error werr = VerifyWalk(sub.Get(), path, in_place)) return werr;
  }
  return {};
}

namespace {

// The mount point of the local volume that holds the recorded `path` ("/"
// when none does).
std::string VolumeOf(const std::vector<std::string>& volume_roots, const std::string& path) {
  // The longest volume root holding the path wins: with roots "/" and "/mnt/a", "/mnt/a/x" belongs
  // to "/mnt/a".
  std::string best = "/";
  for (const std::string& v : volume_roots) {
    const std::string clean = filesystem::CleanPath(v);
    if (filesystem::IsAtOrBelow(clean, path) && clean.size() > best.size()) best = clean;
  }
  return best;
}

}  // namespace

PurgePlan PlanPurge(std::vector<std::string> inclusions, std::vector<std::string> exclusions,
                    std::vector<std::string> keep, std::vector<std::string> volume_roots,
                    const std::optional<std::string>& base, int base_fd) {
  PurgePlan plan;
  plan.inclusions = std::move(inclusions);
  plan.exclusions = std::move(exclusions);
  plan.keep = std::move(keep);
  plan.volume_roots = std::move(volume_roots);
  // base and base_fd are set only together; without a base, the plan keeps its defaults for both.
  if (base) {
    plan.base = filesystem::CleanPath(*base);
    plan.base_fd = base_fd;
  }
  return plan;
}

Error PurgeSelections(const Ctx& ctx, const RestoredPaths& restored, const PurgePlan& plan, PurgeCounts& counts,
                      Purge::Reporter report) {
  std::vector<std::string> keep = plan.keep;
  // Below a base folder too: with "/" as the base, the targets are the
  // volumes' own paths.
  AddTreeDatabases(plan.volume_roots, keep);
  for (const std::string& ex : plan.exclusions) {
    // A pattern that starts with a star applies to every volume.
    if (!filesystem::IsRecordedPath(ex) && (ex.empty() || ex.front() != '*')) {
      log::Warn("Failed to purge unrestored entry", "path", ex, "error",
                Error::New("an exclusion that is neither an absolute path nor a pattern cannot be honoured, "
                           "nothing is purged"));
      return Error::New("the exclusion " + ex + " is not an absolute path, nothing was purged");
    }
  }
  Purge purge(ctx, restored, std::move(keep), plan.base, plan.base_fd, counts);
  if (report) purge.ReportFailuresTo(std::move(report));
  if (plan.target != nullptr) purge.RemoveThrough(*plan.target);
  // Every delivered entry must be where the restore left it, or what was
  // moved aside could be purged under its new name.
  uint64_t in_place = 0;
  for (const std::string& inc : plan.inclusions) {
    if (!filesystem::IsRecordedPath(inc)) continue;
    const std::string root = filesystem::RestoreTargetPath(plan.base, inc);
    // Selections where nothing arrived are counted in not_arrived and are neither verified nor
    // purged.
    if (!restored.Contains(root)) {
      ++counts.not_arrived;
      continue;
    }
    Error err = purge.Verify(root, in_place);
    // Cancellation and deadline end the purge at once; any other error only marks something as
    // missing.
    if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return err;
    if (err) {
      log::Warn("Failed to walk included directory", "path", root, "error", err);
      // Recording at least one missing entry skips the purge phase even if every delivery counted
      // was in place.
      counts.missing = std::max<uint64_t>(counts.missing, 1);
    }
  }
  // With 5 delivered and 3 found in place, missing becomes 2 and nothing is purged.
  if (in_place < restored.DeliveredCount()) counts.missing = restored.DeliveredCount() - in_place;
  // What was moved aside is the restore's loss, told by its count.
  if (counts.missing > 0) return {};
  Error first;
  for (const std::string& inc : plan.inclusions) {
    if (!filesystem::IsRecordedPath(inc)) continue;
    // Nothing arrived at or below it: it is not purged.
    if (!restored.Contains(filesystem::RestoreTargetPath(plan.base, inc))) continue;
    // Matched as the backup's filter matches them on that volume.
    if (!plan.exclusions.empty()) {
      const std::string mount = VolumeOf(plan.volume_roots, filesystem::CleanPath(inc));
      // The matcher is rebuilt for each selection from the exclusions taken relative to that
      // selection's volume, and Excluded strips that same mount point.
      purge.SetExclusions(std::make_shared<matcher::PatternTrie>(
                              matcher::NewPatternTrie(filesystem::GetRelativePaths(mount, plan.exclusions))),
                          mount);
    }
    const std::string root = filesystem::RestoreTargetPath(plan.base, inc);
    // Run reuses the roots Verify opened and cached.
    Error err = purge.Run(root);
    if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return err;
    if (err) {
      log::Warn("Failed to walk included directory", "path", root, "error", err);
      // A failing selection does not stop the others; the first error is returned after all have
      // been tried.
      if (!first) first = err;
    }
  }
  return first;
}

}  // namespace strova::tasks
