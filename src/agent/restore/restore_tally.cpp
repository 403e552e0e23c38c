/*
 * Counts and logs each per-item restore failure, and turns the totals into closing warnings.
 * Incomplete and MetadataFailed build a RestoreFailure and pass it to Fail, which logs it, calls
 * Count to raise the matching statistic, and hands back only cancellation. NotRestored counts
 * entries the backup holds no data of and keeps their names for LogSummary.
 */
#include "agent/restore/restore_tally.h"

#include "core/text.h"
#include "platform/fs/security.h"

namespace strova::tasks {

// Each kind raises exactly one statistic; kNone raises none.
void RestoreTally::Count(Failure kind) {
  switch (kind) {
    case Failure::kNone: break;
    case Failure::kEntryRefused: ++stats_.entries_skipped; break;
    case Failure::kProtected: ++stats_.entries_protected; break;
    case Failure::kBlockRefused: ++stats_.blocks_refused; break;
    case Failure::kIncomplete: ++stats_.entries_incomplete; break;
    case Failure::kWrite: ++stats_.blocks_failed; break;
    case Failure::kMetadata: ++stats_.metadata_failed; break;
    case Failure::kLocalCopy: ++stats_.local_reads_failed; break;
    case Failure::kPurge: ++stats_.purge_failed; break;
  }
}

Error RestoreTally::Incomplete(const RestoreEntry& e, const Error& why) {
  return Fail(RestoreFailure::Of(Failure::kIncomplete, "Restored entry is incomplete", why), "path", e.target);
}

Error RestoreTally::MetadataFailed(const RestoreEntry& e, const Error& err) {
  // The metadata failure is counted first. Cancellation handed back by Fail ends the call before
  // the incomplete check.
  if (Error ferr = Fail(RestoreFailure::Of(Failure::kMetadata, "Failed to restore file metadata", err), "path",
                       e.target)) {
    return ferr;
  }
  // An entry left more open than recorded also counts as incomplete, so one call raises both
  // metadata_failed and Missing().
  if (Is(err, platform::fs::kErrMoreOpenThanRecorded)) return Incomplete(e, err);
  return {};
}

void RestoreTally::NotRestored(const std::string& target) {
  ++stats_.entries_not_restored;
  // The count has no cap; only the first kNamedNotRestored targets are kept for the summary.
  if (not_restored_.size() < kNamedNotRestored) not_restored_.push_back(target);
}

void RestoreTally::LogSummary() const {
  if (stats_.entries_skipped > 0 || stats_.blocks_refused > 0) {
    log::Warn("Restore skipped entries or blocks that failed the checks", "entries", stats_.entries_skipped,
              "blocks", stats_.blocks_refused);
  }
  if (stats_.entries_protected > 0) {
    log::Warn("Restore left out entries in excluded paths or in the agent's own folders", "entries",
              stats_.entries_protected);
  }
  if (stats_.entries_not_restored > 0) {
    std::string named;
    for (const std::string& path : not_restored_) {
      if (!named.empty()) named += ", ";
      named += path;
    }
    // For example, 103 entries with 100 named adds " and 3 more". The cast matches %llu whatever
    // width the statistic has.
    if (stats_.entries_not_restored > not_restored_.size()) {
      named += StrFormat(" and %llu more",
                         static_cast<unsigned long long>(stats_.entries_not_restored - not_restored_.size()));
    }
    log::Warn("Links, FIFOs, sockets and devices are not restored", "entries", stats_.entries_not_restored,
              "paths", named);
  }
}

}  // namespace strova::tasks
