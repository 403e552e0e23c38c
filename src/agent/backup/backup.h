// One backup from the control service's approval to its completion: the
// approval (new, or the resumption of an unfinished backup), the storage
// registration of every eligible volume, the processing of each volume the
// storage service takes (snapshot, tree comparison, the read, send and
// acknowledge stages) and the completion on storage and then control.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/env.h"
#include "agent/status/status.h"
#include "agent/backup/acknowledge_stage.h"
#include "agent/rpc/backoff_loop.h"
#include "agent/rpc/service_connector.h"
#include "controlrpc/control.pb.h"
#include "core/context.h"
#include "core/result.h"
#include "tree/path_filter.h"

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

struct BackupRequest {
  std::string CommanderHost;
  std::string StorageHost;
  // The approval's storage token.
  std::string AccessToken;
  std::string AgentID;
  std::string BackupID;
  // The data-encryption key, sent with every storage request.
  std::string EncryptionKey;
  controlrpc::BackupPolicy Policy;

  // The filter of the volume mounted at `mountpoint`: the policy's
  // inclusions, and its exclusions followed by the default exclusions
  // (read below `registry_root`), the volume's tree-database folder and the
  // agent's own folders (`agent_folders`, absolute paths: the data directory
  // and the secret store, whose keys and tokens must never travel as file
  // data), so there is always at least one exclusion.
  tree::PathFilter CreatePathFilter(const std::string& mountpoint, std::string_view registry_root,
                                    const std::vector<std::string>& agent_folders = {}) const;
};

// The waits of a backup; tests shorten them.
struct BackupTimings {
  std::chrono::nanoseconds progress_interval = std::chrono::seconds(60);
  // The deadline of each service call and stream operation.
  std::chrono::nanoseconds call_timeout = helpers::GRPC_TIMEOUT;
  // The send stage's pause between attempts (8 s doubling up to 1024 s);
  // null waits on the clock.
  helpers::BackoffWait send_wait;
  // How long a tree-hash report on the wire at a stop may still run.
  std::chrono::nanoseconds stop_grace = kStopGrace;
};

// Runs one approved backup. Returns no error only when every volume was
// processed and both completions were accepted; the caller then clears the
// stored identifier. A cancelled backup (the caller's context, or the
// control service's 1001 on a progress report) returns the cancellation
// error and stays resumable.
Error Backup(const Ctx& ctx, const BackupRequest& request, status::StatusNotifier& statusNotifier,
             helpers::ServiceConnector& connector, const agent::Env& env,
             const BackupTimings& timings = {});

}  // namespace strova::tasks
