// What went wrong with one item of a restore (an entry, a block, a write, a
// folder, a purged entry), in the one shape every part reports it and the
// tally takes it (restore_tally.h): its kind, the warning's text and why.
// Success is the empty value and costs no allocation.
#pragma once

#include <utility>

#include "core/error.h"

namespace strova::tasks {

// The kinds of per-item failure, each counted in its own statistic.
enum class Failure {
  kNone,          // no failure
  kEntryRefused,  // an entry that failed the checks
  kProtected,     // an entry in an excluded path or in the agent's own folders: left out, never written
  kBlockRefused,  // a block that failed the checks or its digest
  kIncomplete,    // an entry that could not be restored whole
  kWrite,         // a block that could not be written
  kMetadata,      // metadata that could not be applied
  kLocalCopy,     // a local copy that could not be compared (its block is asked for)
  kPurge,         // an entry the purge could not walk or delete
};

struct [[nodiscard]] RestoreFailure {
  // A failure of `kind`, named by `message`, because of `cause`.
  static RestoreFailure Of(Failure kind, const char* message, Error cause) {
    return RestoreFailure{kind, message, std::move(cause)};
  }

  Failure kind = Failure::kNone;
  // The warning's text, as operators and tests look for it.
  const char* message = nullptr;
  // Why. None for a failure that was named once already (the later blocks
  // of a file whose open failed): it is neither logged nor counted again.
  Error cause;

  explicit operator bool() const { return kind != Failure::kNone; }
};

// A value, or what went wrong with the item it was to come from.
template <class T>
struct [[nodiscard]] RestoreResult {
  T value{};
  RestoreFailure failure;
};

}  // namespace strova::tasks
