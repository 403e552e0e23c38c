// One backup from the control service's approval to its completion: the
// approval (new, or the resumption of an unfinished backup), the storage
// registration of every eligible volume, the processing of each volume the
// storage service takes (snapshot, tree comparison, the read, send and
// acknowledge stages) and the completion on storage and then control.
#pragma once

#include <optional>
#include <string>

#include "agent/env.h"
#include "agent/status/status.h"
#include "agent/backup/acknowledge_stage.h"
#include "agent/backup/backup_request.h"
#include "agent/rpc/service_connector.h"
#include "controlrpc/control.pb.h"
#include "core/context.h"
#include "core/result.h"

namespace strova::tasks {

struct RegisterBackupRequest {
  std::string CommanderHost;
  std::string AgentID;
  // The stored unfinished backup, or empty for a new one.
  std::string BackupID;
  controlrpc::BackupPolicy Policy;
};

struct RegisterBackupResult {
  std::string StorageHost;
  std::string BackupID;
  std::string AccessToken;
};

// Asks the control service for a new backup or to resume `BackupID`. A
// failed control call is returned wrapped, its status code readable (1001:
// paused).
Result<RegisterBackupResult> RegisterBackup(const Ctx& ctx, const RegisterBackupRequest& request,
                                            helpers::ServiceConnector& connector);

// Runs one approved backup. Returns no error only when every volume was
// processed and both completions were accepted; the caller then clears the
// stored identifier. A cancelled backup (the caller's context, or the
// control service's 1001 on a progress report) returns the cancellation
// error and stays resumable.
Error Backup(const Ctx& ctx, const BackupRequest& request, status::StatusNotifier& statusNotifier,
             helpers::ServiceConnector& connector, const agent::Env& env,
             const BackupTimings& timings = {});

}  // namespace strova::tasks
