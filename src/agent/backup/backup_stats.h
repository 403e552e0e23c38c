// The statistics of one backup on one volume, kept in the volume's tree
// database under "backup_stats" so that a resumed backup continues its
// counts, and read for the progress reports, the final totals and the
// backup history.
//
// Every operation takes the caller's own open handle on the volume's tree
// database; each read-modify-write runs in one transaction of that handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "tree/volume_index_provider.h"

namespace strova::helpers {

inline constexpr std::string_view kBackupStatsKey = "backup_stats";

struct BackupStats {
  std::string BackupID;         // "backup_id": the record belongs to this backup only
  uint64_t ElapsedTime = 0;     // "elapsed_time": whole seconds spent acknowledging
  uint64_t TotalFiles = 0;      // "total_files": processed entries + current change list
  uint64_t ProcessedFiles = 0;  // "processed_files": acknowledged entries
  uint64_t TotalBytes = 0;      // "total_bytes": processed bytes + sizes still to process
  uint64_t ProcessedBytes = 0;  // "processed_bytes": bytes covered by acknowledged batches
  uint64_t SentBytes = 0;       // "sent_bytes": file data in acknowledged batches
  uint64_t ErrorCount = 0;      // "error_count"
  std::string ActiveFile;       // "active_file": name of the last acknowledged entry

  bool operator==(const BackupStats&) const = default;
};

// The stored form: compact JSON, all nine members in the order above.
std::string EncodeBackupStats(const BackupStats& stats);
// Member names match in any letter case, in any order; unknown members are
// ignored and absent ones read as zero or empty.
Result<BackupStats> DecodeBackupStats(std::string_view json);

// The record of `backupID`. A missing key or a record of another backup
// gives the all-zero record carrying `backupID` and *found = false; a read
// or parse error gives the same record with the error.
Result<BackupStats> GetBackupStats(const std::string& backupID, tree::VolumeIndexProvider& provider,
                                   bool* found = nullptr);
// Writes the record as it is.
Error SetBackupStats(const BackupStats& stats, tree::VolumeIndexProvider& provider);

// Errors counted on one volume during one backup that are not in its record
// yet. The stages count here instead of writing at once: the acknowledge
// stage holds the database for writing while it waits for the storage
// service, and a write from another handle meanwhile would fail on the busy
// timeout and lose the count. The acknowledge stage folds the pending
// errors into the record with each batch's statistics, the per-volume step
// folds what is left when the volume ends. Safe from any thread.
class ErrorCounter {
 public:
  void Add(uint64_t n = 1) { pending_.fetch_add(n, std::memory_order_relaxed); }
  // Hands over the pending count and zeroes it.
  uint64_t Take() { return pending_.exchange(0, std::memory_order_relaxed); }
  uint64_t Pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> pending_{0};
};

// Sets TotalFiles = ProcessedFiles + stats.TotalFiles and TotalBytes =
// ProcessedBytes + stats.TotalBytes on the record of stats.BackupID (a new
// backup starts from zero); the rest stays. Failures are logged
// ("Failed to resume backup stats") and leave the record as it was.
void ResumeBackupStats(const BackupStats& stats, tree::VolumeIndexProvider& provider);

// Adds one acknowledged batch: ElapsedTime, ProcessedFiles, ProcessedBytes
// and SentBytes are added, ActiveFile replaced (also by an empty one). When
// `errors` is given its pending count is folded into ErrorCount in the same
// transaction (and given back when that fails). Failures are logged
// ("Failed to update backup stats").
void UpdateBackupStats(const BackupStats& stats, tree::VolumeIndexProvider& provider,
                       ErrorCounter* errors = nullptr);

// Folds the pending errors into the record; when that fails they stay
// pending, and the failure is logged ("Failed to record backup error").
void FlushBackupErrors(const std::string& backupID, tree::VolumeIndexProvider& provider,
                       ErrorCounter& errors);

}  // namespace strova::helpers
