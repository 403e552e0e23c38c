// What a restore did, and the one path every per-item failure takes: it is
// logged with the item's names, counted by its kind, and only cancellation
// goes back to the caller. The summary names what the restore left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/restore/restore.h"
#include "agent/restore/restore_checks.h"
#include "core/context.h"
#include "core/error.h"
#include "log/log.h"

namespace strova::tasks {

// The kinds of per-item failure, each counted in its own statistic.
enum class Failure {
  kEntryRefused,  // an entry that failed the checks
  kBlockRefused,  // a block that failed the checks or its digest
  kIncomplete,    // an entry that could not be restored whole
  kWrite,         // a block that could not be written
  kMetadata,      // metadata that could not be applied
  kLocalCopy,     // a local copy that could not be compared (its block is asked for)
  kPurge,         // an entry the purge could not walk or delete
};

// Adds the time from its creation to its end to `total`.
class Span {
 public:
  explicit Span(Duration& total) : total_(total), start_(Clock::now()) {}
  ~Span() { total_ += Clock::now() - start_; }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  Duration& total_;
  Clock::time_point start_;
};

class RestoreTally {
 public:
  RestoreStats& stats() { return stats_; }
  const RestoreStats& stats() const { return stats_; }

  // Every per-item failure: logged as `msg` with the item's pairs and the
  // error, and counted by kind. Cancellation is no item's failure: it is
  // handed back, and ends the restore.
  template <class... Pairs>
  Error Fail(Failure kind, std::string_view msg, const Error& err, Pairs&&... pairs) {
    if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return err;
    Count(kind);
    log::Warn(msg, std::forward<Pairs>(pairs)..., "error", err);
    return {};
  }

  Error Incomplete(const RestoreEntry& e, const Error& why);

  // Metadata that could not be applied; an entry it leaves more open than
  // recorded is incomplete as well.
  Error MetadataFailed(const RestoreEntry& e, const Error& err);

  // A link, FIFO, socket or device: a backup holds no data of it.
  void NotRestored(const std::string& target);

  // Selected entries that could not be restored, whole or at all.
  uint64_t Missing() const { return stats_.entries_incomplete + stats_.entries_skipped; }

  void LogSummary() const;

 private:
  // Entries named in the summary of those not restored.
  static constexpr size_t kNamedNotRestored = 100;

  void Count(Failure kind);

  RestoreStats stats_;
  std::vector<std::string> not_restored_;  // the first of them, named in the summary
};

}  // namespace strova::tasks
