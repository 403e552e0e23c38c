// The program's services: the gRPC tasks over the process's connector.
#include "agent/runtime/agent.h"
#include "agent/backup/backup.h"
#include "agent/backup/backup_history.h"
#include "agent/tasks/control_tasks.h"
#include "agent/tasks/host_info.h"
#include "agent/restore/restore.h"
#include "agent/tasks/telemetry.h"

namespace strova::agent {

Services DefaultServices(const Env& env, std::shared_ptr<helpers::ServiceClientCreator> connector) {
  Services s;
  auto host = std::make_shared<helpers::HostSource>(helpers::SystemHostSource(env.Volumes));
  s.Register = [connector, host](const Ctx& ctx, const std::string& registrationHost,
                                 const std::string& token,
                                 const std::string& pem) -> Result<std::string> {
    auto [r, err] = tasks::Register(ctx, {registrationHost, token, pem}, *connector, *host);
    if (err) return err;
    return r.AgentID;
  };
  s.RequestCommander = [connector](const Ctx& ctx, const std::string& registrationHost)
      -> Result<Deployment> {
    auto [r, err] = tasks::RequestCommander(ctx, {registrationHost}, *connector);
    if (err) return err;
    return Deployment{r.Commander, r.TenantID};
  };
  s.Sync = [connector, host](const Ctx& ctx, const std::string& commander, const std::string& id,
                             const std::optional<controlrpc::BackupPolicy>& policy,
                             data::AgentSecrets& secrets) -> Result<SyncOutcome> {
    tasks::SyncRequest req;
    req.CommanderHost = commander;
    req.AgentID = id;
    req.Policy = policy;
    req.ThrottlingTarget = 0;
    auto [r, err] = tasks::Sync(ctx, req, *connector, secrets, *host);
    if (err) return err;
    return SyncOutcome{r.Policy, r.HasTask, r.HasStaleAgentInfo};
  };
  s.UpdateAgentInfo = [connector, host](const Ctx& ctx, const std::string& commander,
                                        const std::string& id, data::AgentSecrets& secrets) {
    return tasks::UpdateAgentInfo(ctx, {commander, id}, *connector, secrets, *host);
  };
  s.RequestEncryptionKey = [connector](const Ctx& ctx, const std::string& commander,
                                       const std::string& id) -> Result<std::string> {
    auto [r, err] = tasks::RequestEncryptionKey(ctx, {commander, id}, *connector);
    if (err) return err;
    return r.EncryptionKeyWrapped;
  };
  s.SendAgentLog = [connector](const Ctx& ctx, const std::string& commander,
                               const std::vector<std::string>& lines) {
    return tasks::SendAgentLog(ctx, {commander, lines}, *connector);
  };
  s.GetTask = [connector](const Ctx& ctx, const std::string& commander,
                          const std::string& id) -> Result<std::optional<controlrpc::Task>> {
    auto [r, err] = tasks::GetTask(ctx, {commander, id}, *connector);
    if (err) return err;
    return r.Task;
  };
  s.CompleteTask = [connector](const Ctx& ctx, const std::string& commander,
                               const std::string& id, const std::string& taskID,
                               controlrpc::Status st) {
    tasks::CompleteTaskRequest req;
    req.CommanderHost = commander;
    req.AgentID = id;
    req.TaskID = taskID;
    req.Status = st;
    return tasks::CompleteTask(ctx, req, *connector);
  };
  s.UpdateConfig = [](const std::string& level) { return tasks::UpdateConfig({level}); };
  s.RegisterBackup = [connector](const Ctx& ctx, const std::string& commander,
                                 const std::string& id, const std::string& backupID,
                                 const controlrpc::BackupPolicy& policy) -> Result<Approval> {
    tasks::RegisterBackupRequest req;
    req.CommanderHost = commander;
    req.AgentID = id;
    req.BackupID = backupID;
    req.Policy = policy;
    return tasks::RegisterBackup(ctx, req, *connector);
  };
  s.Backup = [&env, connector](const Ctx& ctx, const BackupJob& job,
                               status::StatusNotifier& notifier) {
    return tasks::Backup(ctx, job, notifier, *connector, env);
  };
  s.Restore = [&env, connector](const Ctx& ctx, const RestoreJob& job,
                                status::StatusNotifier& notifier) {
    return tasks::Restore(ctx, env, job, *connector, notifier);
  };
  s.SendTelemetry = [&env, connector](const Ctx& ctx, const TelemetryJob& job) {
    tasks::TelemetrySources sources = tasks::SystemTelemetrySources();
    if (env.Now) sources.Now = env.Now;
    return tasks::SendTelemetry(ctx, job, *connector, env, sources);
  };
  s.OpenHistory = [&env](const std::string& dataDir) {
    return tasks::GetBackupHistoryProvider(dataDir, env);
  };
  s.SendHistory = [connector](const Ctx& ctx, tasks::BackupHistoryProvider& history,
                              const std::string& commander) {
    return history.Send(ctx, commander, *connector);
  };
  return s;
}

}  // namespace strova::agent
