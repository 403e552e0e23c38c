// What a restore did, and the one path every per-item failure takes: it is
// logged with the item's names, counted by its kind, and only cancellation
// goes back to the caller. The summary names what the restore left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/restore/restore_failure.h"
#include "agent/restore/restore_records.h"
#include "core/context.h"
#include "core/error.h"
#include "log/log.h"

namespace strova::tasks {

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
  const RestoreStats& stats() const { return stats_; }
  // Where the restoring thread spends its time, for Span.
  RestoreStats::Times& times() { return stats_.times; }

  // Every per-item failure: logged as its message with the item's pairs and
  // its cause, and counted by kind. Success, and a failure named once
  // already (no cause), are neither. Cancellation is no item's failure: it
  // is handed back, and ends the restore, so no caller may drop it.
  template <class... Pairs>
  [[nodiscard]] Error Fail(const RestoreFailure& failure, Pairs&&... pairs) {
    const Error& err = failure.cause;
    if (!failure || !err) return {};
    if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return err;
    Count(failure.kind);
    // An entry left out on purpose has a reason, not an error.
    log::Warn(failure.message, std::forward<Pairs>(pairs)..., failure.kind == Failure::kProtected ? "reason" : "error",
              err);
    return {};
  }

  [[nodiscard]] Error Incomplete(const RestoreEntry& e, const Error& why);

  // Metadata that could not be applied; an entry it leaves more open than
  // recorded is incomplete as well.
  [[nodiscard]] Error MetadataFailed(const RestoreEntry& e, const Error& err);

  // A link, FIFO, socket or device: a backup holds no data of it.
  void NotRestored(const std::string& target);

  // An entry the service sent.
  void EntryReceived() { ++stats_.entries; }
  // A block whose data is asked for.
  void BlockRequested() { ++stats_.blocks_requested; }
  // Bytes written into a target, copies included.
  void Wrote(uint64_t bytes) { stats_.bytes_written += bytes; }
  uint64_t BytesWritten() const { return stats_.bytes_written; }
  // A received block written; a matching local block copied into a target.
  void BlockWritten() { ++stats_.blocks_written; }
  void BlockCopied() { ++stats_.blocks_copied; }
  // Entries the purge deleted.
  void Purged(uint64_t entries) { stats_.purged += entries; }
  // Delivered entries the purge did not find where the restore left them:
  // the restore is incomplete by them.
  void Displaced(uint64_t entries) { stats_.entries_incomplete += entries; }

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
