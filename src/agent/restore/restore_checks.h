// The restore's checks on what the storage service sends, made before
// anything is written: an entry's folder path must be absolute without "."
// or ".." elements and its name one element; its target must lie below the
// base folder, or in place below one of the selected paths; blocks must
// belong to a checked file of the current batch and lie within its recorded
// size. Entries at or below a protected path (an excluded path, the agent's
// data directory, its credentials folder, a volume's tree-database folder)
// are never written. Sizes no file can have are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/restore/restore_failure.h"
#include "agent/restore/restore_records.h"
#include "datatransport/datatransport.pb.h"

namespace strova::tasks {

class RestoreChecks {
 public:
  // `base`: the cleaned absolute base folder, or none in place.
  // `inclusions`: the selected paths (those not absolute are left out with
  // a warning). `protected_targets`: absolute paths never written, with
  // everything below them.
  RestoreChecks(std::optional<std::string> base, const std::vector<std::string>& inclusions,
                std::vector<std::string> protected_targets);

  // Fills `e` when the entry may be restored. Otherwise the entry is
  // skipped ("Skipping restored entry"): refused (kEntryRefused), or left
  // out as protected (kProtected), with why.
  RestoreFailure Check(const datatransport::File& f, RestoreEntry* e) const;

  // None when block `b` may be used for `entries` (the current batch);
  // otherwise it is skipped ("Skipping restored block", kBlockRefused), with
  // why. `digest`: a digest rather than data.
  static RestoreFailure CheckBlock(const datatransport::Block& b, const std::vector<RestoreEntry>& entries,
                                   bool digest);

  // Whether the absolute `target` is at or below a protected path.
  bool Protected(const std::string& target) const;

  // The cleaned selected paths.
  const std::vector<std::string>& Roots() const { return roots_; }

 private:
  const std::string* SelectedRootOf(const std::string& path) const;

  std::optional<std::string> base_;
  std::vector<std::string> roots_;
  std::vector<std::string> selected_targets_;  // below a base folder
  std::vector<std::string> protected_;
};

// `path` (at or below `root`) as a folder below a root and a name; a path
// equal to `root` is named from root's own parent. False for "/".
bool SplitBelow(const std::string& root, const std::string& path, std::string* out_root, std::string* rel_dir,
                std::string* name);

// The number of blocks of a file of `size` bytes.
uint64_t BlockCount(uint64_t size);

// Adds the tree-database folder of each local volume (mounted at
// `volume_roots`) to `out`: in place, a restore neither writes nor purges
// them.
void AddTreeDatabases(const std::vector<std::string>& volume_roots, std::vector<std::string>& out);

// The parent of a cleaned absolute path ("/" is its own parent).
std::string_view ParentOf(std::string_view p);

}  // namespace strova::tasks
