// The history of finished backups: "backup-stats.json" in the agent's data
// directory, sent whole to the control service after every backup. Each
// entry names a backup, when the runner recorded it as finished and whether
// any volume counted an error; entries older than seven days are dropped
// whenever the file is read.
//
// A history file that cannot be decoded must not stop every later backup:
// it is moved aside as "backup-stats.json.corrupt-<UTC time>" (a number
// added when that name is taken, so earlier copies are kept), a warning is
// logged and the history starts empty.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/env.h"
#include "agent/rpc/service_connector.h"
#include "controldb/jsonfields/backup_status.h"
#include "core/context.h"
#include "core/result.h"
#include "core/timeval.h"

namespace strova::tasks {

inline constexpr std::string_view kBackupHistoryFile = "backup-stats.json";
// Where a history file that cannot be decoded is kept: the suffix, then
// "-" and the UTC time of the move (20240115T100000Z).
inline constexpr std::string_view kCorruptHistorySuffix = ".corrupt";
// An entry this old or older is dropped when the file is read.
inline constexpr std::chrono::nanoseconds OUTDATED_BACKUP_STATUS = std::chrono::hours(24 * 7);

inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusCompletedWithErrors = "completed_with_errors";

// One use: create, append and send (the backup runner), or create and
// delete (the start-up clean-up). Used by one thread.
class BackupHistoryProvider {
 public:
  virtual ~BackupHistoryProvider() = default;
  // Adds the backup's entry, or replaces it in place when the backup is
  // already listed, with "completed_with_errors" when any eligible volume's
  // statistics for this backup count an error or its tree database cannot
  // be opened (the backup left such a volume out); then saves the file.
  // Fails without touching the file when the volumes or their statistics
  // cannot be read.
  virtual Error Append(const std::string& backupID, const Time& finished_at) = 0;
  virtual void Close() = 0;
  // Removes the file; a missing file is no failure.
  virtual Error Delete() = 0;
  // Sends the history as held in memory (the file as read, outdated entries
  // dropped, plus what Append changed) to the control service at
  // `commander`, under a 600-second deadline.
  virtual Error Send(const Ctx& ctx, const std::string& commander,
                     helpers::ServiceClientCreator& creator) = 0;
};

// The history kept in `directory` (the data directory). The environment
// gives the volumes, their tree databases and the clock. A missing file is
// an empty history; a file that cannot be read fails with the read error.
Result<std::unique_ptr<BackupHistoryProvider>> GetBackupHistoryProvider(
    const std::string& directory, const agent::Env& env);

}  // namespace strova::tasks
