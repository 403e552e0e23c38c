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
#include "agent/tasks/control_tasks.h"
#include "agent/tasks/telemetry.h"
#include "controlrpc/control.pb.h"
#include "core/context.h"
#include "core/result.h"
#include "core/timeval.h"
#include "sinkkit/seed_file.h"

namespace strova::agent {

// The tasks' own request and result records: the runtime fills the requests
// and reads the results, and the services hand them on as they are.
using Approval = tasks::RegisterBackupResult;  // the control service's approval
using BackupJob = tasks::BackupRequest;
using RestoreJob = tasks::RestoreRequest;
using TelemetryJob = tasks::TelemetryRequest;

struct Services {
  // Registration service.
  std::function<Result<tasks::RegisterResult>(const Ctx&, const tasks::RegisterRequest&)> Register;
  std::function<Result<tasks::RequestCommanderResult>(const Ctx&,
                                                      const tasks::RequestCommanderRequest&)>
      RequestCommander;
  // Control service.
  std::function<Result<tasks::SyncResult>(const Ctx&, const tasks::SyncRequest&,
                                          data::AgentSecrets& secrets)>
      Sync;
  std::function<Error(const Ctx&, const tasks::UpdateAgentInfoRequest&,
                      data::AgentSecrets& secrets)>
      UpdateAgentInfo;
  // The provider's key, wrapped for the agent's RSA key.
  std::function<Result<tasks::RequestEncryptionKeyResult>(
      const Ctx&, const tasks::RequestEncryptionKeyRequest&)>
      RequestEncryptionKey;
  SendLogFunc SendAgentLog;
  std::function<Result<tasks::GetTaskResult>(const Ctx&, const tasks::GetTaskRequest&)> GetTask;
  std::function<Error(const Ctx&, const tasks::CompleteTaskRequest&)> CompleteTask;
  // Applies a configuration task's level; returns the entries to store.
  std::function<Result<std::vector<sinkkit::GroupKeyValue>>(const tasks::ConfigRequest&)>
      UpdateConfig;
  // Backups: approval (an empty BackupID asks for a new one), the backup.
  std::function<Result<Approval>(const Ctx&, const tasks::RegisterBackupRequest&)> RegisterBackup;
  std::function<Error(const Ctx&, const BackupJob&, status::StatusNotifier&)> Backup;
  std::function<Error(const Ctx&, const RestoreJob&, status::StatusNotifier&)> Restore;
  std::function<Error(const Ctx&, const TelemetryJob&)> SendTelemetry;
  // The backup history store in the data directory; the opener closes it.
  std::function<Result<std::unique_ptr<tasks::BackupHistoryProvider>>(const std::string& data_dir)>
      open_history;
  // Sends the history as the store holds it to the control service.
  std::function<Error(const Ctx&, tasks::BackupHistoryProvider& history,
                      const std::string& commander)>
      send_history;
};

// Builds the services over the process's connector once start-up has made
// it.
using ServicesFactory =
    std::function<Services(std::shared_ptr<helpers::ServiceClientCreator> connector)>;

}  // namespace strova::agent
