// The program's services: the gRPC tasks over the process's connector.
#include "agent/runtime/agent.h"
#include "agent/backup/backup.h"
#include "agent/backup/backup_history.h"
#include "agent/tasks/control_tasks.h"
#include "agent/tasks/host_info.h"
#include "agent/restore/restore.h"
#include "agent/tasks/telemetry.h"

namespace strova::agent {

// Every service is a lambda over the shared connector, copied into each capture so it lives as
// long as the returned Services; env is captured by reference, so the caller's Env must outlive
// them.
Services DefaultServices(const Env& env, std::shared_ptr<helpers::ServiceClientCreator> connector) {
  Services s;
  // One HostSource built from the configured volumes is shared by Register, Sync and
  // UpdateAgentInfo.
  auto host = std::make_shared<helpers::HostSource>(helpers::SystemHostSource(env.Volumes));
  s.Register = [connector, host](const Ctx& ctx, const tasks::RegisterRequest& req) {
    return tasks::Register(ctx, req, *connector, *host);
  };
  s.RequestCommander = [connector](const Ctx& ctx, const tasks::RequestCommanderRequest& req) {
    return tasks::RequestCommander(ctx, req, *connector);
  };
  s.Sync = [connector, host](const Ctx& ctx, const tasks::SyncRequest& req,
                             data::AgentSecrets& secrets) {
    return tasks::Sync(ctx, req, *connector, secrets, *host);
  };
  s.UpdateAgentInfo = [connector, host](const Ctx& ctx, const tasks::UpdateAgentInfoRequest& req,
                                        data::AgentSecrets& secrets) {
    return tasks::UpdateAgentInfo(ctx, req, *connector, secrets, *host);
  };
  s.RequestEncryptionKey = [connector](const Ctx& ctx,
                                       const tasks::RequestEncryptionKeyRequest& req) {
    return tasks::RequestEncryptionKey(ctx, req, *connector);
  };
  s.SendAgentLog = [connector](const Ctx& ctx, const tasks::SendAgentLogRequest& req) {
    return tasks::SendAgentLog(ctx, req, *connector);
  };
  s.GetTask = [connector](const Ctx& ctx, const tasks::GetTaskRequest& req) {
    return tasks::GetTask(ctx, req, *connector);
  };
  s.CompleteTask = [connector](const Ctx& ctx, const tasks::CompleteTaskRequest& req) {
    return tasks::CompleteTask(ctx, req, *connector);
  };
  // Needs neither a context nor the connector.
  s.UpdateConfig = [](const tasks::ConfigRequest& req) { return tasks::UpdateConfig(req); };
  s.RegisterBackup = [connector](const Ctx& ctx, const tasks::RegisterBackupRequest& req) {
    return tasks::RegisterBackup(ctx, req, *connector);
  };
  // The notifier comes from the caller on each call, not from this function; Backup and Restore
  // take env in different argument positions.
  s.Backup = [&env, connector](const Ctx& ctx, const BackupJob& job,
                               status::StatusNotifier& notifier) {
    return tasks::Backup(ctx, job, notifier, *connector, env);
  };
  s.Restore = [&env, connector](const Ctx& ctx, const RestoreJob& job,
                                status::StatusNotifier& notifier) {
    return tasks::Restore(ctx, env, job, *connector, notifier);
  };
  s.SendTelemetry = [&env, connector](const Ctx& ctx, const TelemetryJob& job) {
    // Sources are built afresh on each call, and a set env.now replaces their clock.
    tasks::TelemetrySources sources = tasks::SystemTelemetrySources();
    if (env.now) sources.now = env.now;
    return tasks::SendTelemetry(ctx, job, *connector, env, sources);
  };
  // Each call opens a new provider for the given data directory; RecordHistory closes the one it
  // gets.
  s.open_history = [&env](const std::string& data_dir) {
    return tasks::GetBackupHistoryProvider(data_dir, env);
  };
  // The commander address comes from the caller, and the provider sends itself over the connector.
  s.send_history = [connector](const Ctx& ctx, tasks::BackupHistoryProvider& history,
                              const std::string& commander) {
    return history.Send(ctx, commander, *connector);
  };
  // Returned by value; the lambdas keep their own connector and host copies.
  return s;
}

}  // namespace strova::agent
