// What the runtime asks of the outside world: the control-plane calls, the
// backup approval, the backup, restore and telemetry tasks and the backup
// history. The program binds these to the gRPC tasks over the process's one
// service connector; the runtime's own tests bind them to fakes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/data/agent_secrets.h"
#include "agent/runtime/log_runner.h"
#include "agent/status/status.h"
#include "agent/backup/backup.h"
#include "agent/backup/backup_history.h"
#include "agent/rpc/service_connector.h"
#include "agent/restore/restore.h"
#include "agent/tasks/telemetry.h"
#include "controlrpc/control.pb.h"
#include "core/context.h"
#include "core/result.h"
#include "core/timeval.h"
#include "sinkkit/seed_file.h"

namespace strova::agent {

struct Deployment {
  std::string Commander;  // the control service's address
  std::string TenantID;
};

struct SyncOutcome {
  std::optional<controlrpc::BackupPolicy> Policy;  // only when it changed
  bool HasTask = false;
  bool HasStaleAgentInfo = false;
};

// The tasks' own request and result records: the runtime hands them on as
// they are.
using Approval = tasks::RegisterBackupResult;  // the control service's approval
using BackupJob = tasks::BackupRequest;
using RestoreJob = tasks::RestoreRequest;
using TelemetryJob = tasks::TelemetryRequest;

struct Services {
  // Registration service.
  std::function<Result<std::string>(const Ctx&, const std::string& registrationHost,
                                    const std::string& token, const std::string& publicKeyPem)>
      Register;
  std::function<Result<Deployment>(const Ctx&, const std::string& registrationHost)>
      RequestCommander;
  // Control service.
  std::function<Result<SyncOutcome>(const Ctx&, const std::string& commander,
                                    const std::string& agentID,
                                    const std::optional<controlrpc::BackupPolicy>& policy,
                                    data::AgentSecrets& secrets)>
      Sync;
  std::function<Error(const Ctx&, const std::string& commander, const std::string& agentID,
                      data::AgentSecrets& secrets)>
      UpdateAgentInfo;
  // The provider's key, wrapped for the agent's RSA key.
  std::function<Result<std::string>(const Ctx&, const std::string& commander,
                                    const std::string& agentID)>
      RequestEncryptionKey;
  SendLogFunc SendAgentLog;
  std::function<Result<std::optional<controlrpc::Task>>(const Ctx&, const std::string& commander,
                                                        const std::string& agentID)>
      GetTask;
  std::function<Error(const Ctx&, const std::string& commander, const std::string& agentID,
                      const std::string& taskID, controlrpc::Status status)>
      CompleteTask;
  // Applies a configuration task's level; returns the entries to store.
  std::function<Result<std::vector<sinkkit::GroupKeyValue>>(const std::string& logLevel)>
      UpdateConfig;
  // Backups: approval (an empty backupID asks for a new one), the backup.
  std::function<Result<Approval>(const Ctx&, const std::string& commander,
                                 const std::string& agentID, const std::string& backupID,
                                 const controlrpc::BackupPolicy& policy)>
      RegisterBackup;
  std::function<Error(const Ctx&, const BackupJob&, status::StatusNotifier&)> Backup;
  std::function<Error(const Ctx&, const RestoreJob&, status::StatusNotifier&)> Restore;
  std::function<Error(const Ctx&, const TelemetryJob&)> SendTelemetry;
  // The backup history store in the data directory; the opener closes it.
  std::function<Result<std::unique_ptr<tasks::BackupHistoryProvider>>(const std::string& dataDir)>
      OpenHistory;
  // Sends the history as the store holds it to the control service.
  std::function<Error(const Ctx&, tasks::BackupHistoryProvider& history,
                      const std::string& commander)>
      SendHistory;
};

// Builds the services over the process's connector once start-up has made
// it.
using ServicesFactory =
    std::function<Services(std::shared_ptr<helpers::ServiceClientCreator> connector)>;

}  // namespace strova::agent
