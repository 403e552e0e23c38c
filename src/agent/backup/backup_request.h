// What an approved backup is given, below every part of the folder: the
// approval and policy (BackupRequest), with the filter each volume's walk
// takes from them, and the waits (BackupTimings). The whole backup
// (backup.h) and each volume's (volume_backup.h) read these, so no part
// includes the folder's public header.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backup/volume_hash.h"
#include "agent/rpc/backoff_loop.h"
#include "agent/rpc/service_connector.h"
#include "controlrpc/control.pb.h"
#include "tree/path_filter.h"

namespace strova::tasks {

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

}  // namespace strova::tasks
