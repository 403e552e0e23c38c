// Backing a volume up in tests as the backup runner does: approval by the
// control service, then the backup itself.
#pragma once

#include <string>

#include "agent/backup/backup.h"

namespace strova::testsupport {

struct BackupAttempt {
  std::string CommanderHost;
  std::string AgentID = "asset-1";
  // The stored unfinished backup to resume, or empty for a new one.
  std::string resume_id;
  controlrpc::BackupPolicy Policy;
  std::string EncryptionKey = "key-1";
  tasks::BackupTimings timings;
};

struct BackupOutcome {
  // The approved identifier; empty when the approval failed.
  std::string BackupID;
  // The approval's error, or else the backup's.
  Error err;
};

BackupOutcome RegisterAndBackUp(const Ctx& ctx, const BackupAttempt& attempt,
                                status::StatusNotifier& notifier, helpers::ServiceConnector& connector,
                                const agent::Env& env);

}  // namespace strova::testsupport
