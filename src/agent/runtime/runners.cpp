#include "agent/runtime/runners.h"

#include "agent/runtime/backup_round.h"
#include "agent/log_error.h"
#include "agent/rpc/backoff_loop.h"
#include "core/text.h"
#include "controlrpc/control.h"
#include "security/unwrap.h"
#include "log/log.h"
#include "platform/memory.h"

namespace strova::agent {
namespace {

// What every runner holds for its whole life.
struct Handles {
  std::unique_ptr<data::AgentConfig> cfg;
  std::unique_ptr<data::AgentSecrets> secrets;
  std::string agent_id;
  // At the runner's end: whatever it wrote is stored, so a failed close
  // loses nothing and is not told.
  void Close() {
    if (secrets) (void)secrets->Close();
    if (cfg) (void)cfg->Close();
  }
  // Logs why the runner cannot start and closes what is open.
  Error Fail(status::StatusNotifier& notifier, status::State state, std::string_view msg,
             const Error& err) {
    LogError(notifier, state, msg, "error", err);
    Close();
    return err;
  }
};

Result<std::shared_ptr<Handles>> OpenHandles(AgentConfigProvider& creator,
                                             status::StatusNotifier& notifier) {
  auto h = std::make_shared<Handles>();
  auto [cfg, err] = creator.CreateAgentConfig();
  if (err) {
    LogError(notifier, status::ConfigError, "Failed to create agent config", "error", err);
    return err;
  }
  h->cfg = std::move(cfg);
  auto [secrets, serr] = creator.CreateAgentSecrets();
  if (serr) {
    return h->Fail(notifier, status::ConfigError, "Failed to create agent secrets manager", serr);
  }
  h->secrets = std::move(secrets);
  auto [agent_id, ierr] = h->cfg->GetAgentID();
  if (ierr) return h->Fail(notifier, status::ConfigError, "Failed to get agent ID", ierr);
  h->agent_id = std::move(agent_id);
  return h;
}

void RunLoop(const Ctx& ctx, const Timings& timings, const helpers::BackoffStep& job) {
  helpers::BackoffLoop(ctx, job, kMinRunnerBackoff, kMaxRunnerBackoff, timings.backoff_wait);
}

std::string TypeName(controlrpc::TaskType type) {
  if (controlrpc::TaskType_IsValid(type)) return controlrpc::TaskType_Name(type);
  return std::to_string(static_cast<int>(type));
}

// What the backup runner works with for its whole life, and its one round:
// the backup's steps with the stored state kept between them.
struct BackupRunner {
  std::shared_ptr<Handles> h;
  Services services;
  std::shared_ptr<status::StatusNotifier> notifier;
  Timings timings;
  std::string encryption_key;
  // Where the backup history is kept.
  std::string data_dir;

  // The stored identifier names the approved backup until it is finished, so
  // that a round cut short resumes it. Ends with helpers::ErrWantExit once
  // the backup is finished and recorded.
  Error RunRound(const Ctx& ctx) const {
    data::AgentConfig& cfg = *h->cfg;
    auto [commander, cerr] = cfg.GetCommanderAddress();
    if (cerr) return Report(status::ConfigError, "Failed to get C&C address", cerr);
    auto [policy, perr] = cfg.GetBackupPolicy();
    if (perr || !policy) {
      Error e = perr ? perr : Error::New("no backup policy stored");
      return Report(status::ConfigError, "Failed to get backup policy", e);
    }
    auto [last_id, lerr] = cfg.GetLastBackupID();
    if (lerr) return Report(status::BackUpError, "Failed to get last backup ID", lerr);
    const BackupRound round{
        .services = services,
        .notifier = *notifier,
        .commander = std::move(commander),
        .agent_id = h->agent_id,
        .encryption_key = encryption_key,
        .policy = std::move(*policy),
    };

    auto [approval, aerr] = round.Approve(ctx, last_id);
    if (aerr) {
      if (CodeOf(aerr) == controlrpc::CodePaused) {
        notifier->SetState(status::Paused);
        log::Info("Backups are paused by C&C");
        return aerr;
      }
      return Report(status::BackUpError, "Failed to get C&C approval for a backup", aerr);
    }
    log::Info("Received C&C approval for backup, starting it", "backupID", approval.BackupID);
    if (Error e = cfg.SetLastBackupID(approval.BackupID)) {
      return Report(status::BackUpError, "Failed to set last backup ID", e);
    }

    Error backup_err = round.Run(ctx, approval);
    // What the backup took (trees, buffers, messages) is free now; the
    // agent may wait an hour for the next one.
    platform::ReleaseFreedMemory();
    if (backup_err) return Report(status::BackUpError, "Failed to take a backup", backup_err);

    // Both services have accepted the backup's completion: it is finished,
    // and is never resumed whatever becomes of its history.
    Time t = timings.now();
    round.RecordHistory(ctx, data_dir, approval.BackupID, t);
    notifier->SetState(status::Idle);
    notifier->SetLastBackup(t);
    log::Info("Backup completed, updating agent config");
    if (Error e = cfg.ResetLastBackupID()) {
      return Report(status::BackUpError, "Failed to reset last backup ID", e);
    }
    if (Error e = cfg.SetLastBackupTime(t)) {
      return Report(status::BackUpError, "Failed to set last backup time", e);
    }
    return helpers::ErrWantExit;
  }

  Error Report(status::State state, std::string_view msg, const Error& err) const {
    LogError(*notifier, state, msg, "error", err);
    return err;
  }
};

// What the task runner works with for its whole life, and how it turns each
// of the control service's tasks into the job the task asks for.
struct TaskRunner {
  std::shared_ptr<Handles> h;
  Services services;
  std::shared_ptr<status::StatusNotifier> notifier;
  security::RsaPrivateKey private_key;
  // The key of the agent's own backups, for a restore whose task brings none.
  std::string encryption_key;

  // Fetches, runs and completes tasks until the service has none left. A
  // task that fails is completed as FAILED and the next one runs; only a
  // failure to talk to the service ends the round, to be retried.
  Error RunAll(const Ctx& ctx) const {
    auto [commander, cerr] = h->cfg->GetCommanderAddress();
    if (cerr) {
      LogError(*notifier, status::ConfigError, "Failed to get C&C address", "error", cerr);
      return cerr;
    }
    for (;;) {
      auto [next, gerr] = services.GetTask(ctx, {commander, h->agent_id});
      if (gerr) {
        LogError(*notifier, status::ConnectionError, "Failed to get task from C&C service",
                 "error", gerr);
        return gerr;
      }
      const std::optional<controlrpc::Task>& task = next.Task;
      if (!task) {
        log::Info("C&C haven't provided any more tasks");
        return helpers::ErrWantExit;
      }
      log::Info("Received a task", "taskID", task->task_id(), "type", TypeName(task->type()));
      controlrpc::Status st = controlrpc::COMPLETED;
      if (Error e = Dispatch(ctx, *task)) {
        st = controlrpc::FAILED;
        LogFailure("Failed to process task", "error", e);
      }
      const tasks::CompleteTaskRequest done{.CommanderHost = commander,
                                            .AgentID = h->agent_id,
                                            .TaskID = task->task_id(),
                                            .Status = st};
      if (Error e = services.CompleteTask(ctx, done)) {
        LogError(*notifier, status::ConnectionError, "Failed to complete C&C task", "taskID",
                 task->task_id(), "error", e);
        return e;
      }
    }
  }

  Error Dispatch(const Ctx& ctx, const controlrpc::Task& task) const {
    switch (task.type()) {
      case controlrpc::BACKUP:
        return RequestBackup();
      case controlrpc::RESTORE:
        if (!task.has_restore()) return Error::New("restore task - payload is nil");
        return Restore(ctx, task.restore());
      case controlrpc::TELEMETRY:
        if (!task.has_telemetry()) return Error::New("telemetry task - payload is nil");
        return SendTelemetry(ctx, task.telemetry());
      case controlrpc::CONFIG:
        if (!task.has_config()) return Error::New("config task - payload is nil");
        return UpdateConfig(task.config());
      default:
        return Error::New("unknown task type - " + TypeName(task.type()));
    }
  }

  // A requested backup is not run here: forgetting when the last one ran
  // makes the schedule due, and the main loop starts it as a scheduled one.
  Error RequestBackup() const {
    log::Info("Backup was requested from C&C, resetting last backup time");
    if (Error e = h->cfg->SetLastBackupTime(Time())) {
      return Wrap(e, "backup task - failed to set last backup time - ");
    }
    return {};
  }

  Error Restore(const Ctx& ctx, const controlrpc::RestoreTask& p) const {
    // A restore of another agent's backup, or of one made under another key,
    // brings that key wrapped for this agent.
    std::string restore_key = encryption_key;
    if (p.has_backup_encryption_key_wrapped()) {
      auto [k, e] = security::UnwrapEncryptionKey(private_key, p.backup_encryption_key_wrapped());
      if (e) return Wrap(e, "restore task - failed to unwrap encryption key - ");
      restore_key = k;
    }
    RestoreJob job;
    job.StorageHost = p.storage_deployment();
    job.EncryptionKey = restore_key;
    job.AccessToken = p.access_token();
    job.AgentID = p.backup_asset_id();
    job.BackupID = p.backup_id();
    if (p.has_restore_location()) job.Base = p.restore_location();
    job.Inclusions.assign(p.inclusions().begin(), p.inclusions().end());
    job.Exclusions.assign(p.exclusions().begin(), p.exclusions().end());
    job.PurgeUnrestored = p.purge_unrestored();
    log::Info("Starting a restore");
    Error restore_err = services.Restore(ctx, job, *notifier);
    // What the restore took is free now; the agent may idle for long.
    platform::ReleaseFreedMemory();
    if (restore_err) return Wrap(restore_err, "restore task - failed to restore - ");
    notifier->SetState(status::Idle);
    log::Info("Restore completed");
    return {};
  }

  Error SendTelemetry(const Ctx& ctx, const controlrpc::TelemetryTask& p) const {
    auto [k, e] = security::UnwrapEncryptionKey(private_key, p.bundle_encryption_key_wrapped());
    if (e) return Wrap(e, "telemetry task - failed to unwrap encryption key - ");
    log::Info("Bundling agent telemetry information");
    const TelemetryJob job{
        .StorageHost = p.storage_deployment(),
        .AssetId = h->agent_id,
        .Days = p.days(),
        .BundleKey = k,
        .AccessToken = p.access_token(),
        .BundleId = p.bundle_id(),
    };
    if (Error se = services.SendTelemetry(ctx, job)) {
      LogFailure("Failed to send telemetry information", "error", se);
      return se;
    }
    log::Info("Sent telemetry information successfully");
    return {};
  }

  Error UpdateConfig(const controlrpc::ConfigTask& config) const {
    log::Info("Updating agent configuration");
    const tasks::ConfigRequest req{config.has_log_level() ? config.log_level() : ""};
    auto [entries, e] = services.UpdateConfig(req);
    if (e) return Wrap(e, "config task - failed to update config - ");
    if (Error ie = h->cfg->InitializeConfig(entries)) {
      return Wrap(ie, "config task - failed to initialize config - ");
    }
    return {};
  }
};

}  // namespace

Result<std::shared_ptr<Runner>> CreateBackupRunner(const Ctx& ctx, const Env& env,
                                                   AgentConfigProvider& config_creator,
                                                   const Services& services,
                                                   std::shared_ptr<status::StatusNotifier> notifier,
                                                   const Timings& timings) {
  auto [h, herr] = OpenHandles(config_creator, *notifier);
  if (herr) return herr;
  auto [key, kerr] = h->secrets->GetEncryptionKey();
  if (kerr) {
    return h->Fail(*notifier, status::ConnectionError, "Failed to get encryption key", kerr);
  }
  auto [data_dir, derr] = env.data_directory();
  if (derr) {
    return h->Fail(*notifier, status::ConfigError, "Failed to get agent data directory", derr);
  }
  auto backups = std::make_shared<const BackupRunner>(BackupRunner{
      .h = h,
      .services = services,
      .notifier = notifier,
      .timings = timings,
      .encryption_key = std::move(key.key),
      .data_dir = std::move(data_dir),
  });
  auto job = [backups](const Ctx& rctx) -> Error { return backups->RunRound(rctx); };
  return Runner::Start(ctx, [h = h, job, timings](const Ctx& rctx) {
    log::Info("Backup runner started");
    RunLoop(rctx, timings, job);
    h->Close();
  });
}

Result<std::shared_ptr<Runner>> CreateTaskRunner(const Ctx& ctx,
                                                 AgentConfigProvider& config_creator,
                                                 const Services& services,
                                                 std::shared_ptr<status::StatusNotifier> notifier,
                                                 const Timings& timings) {
  auto [h, herr] = OpenHandles(config_creator, *notifier);
  if (herr) return herr;
  auto [pk, perr] = h->secrets->GetPrivateKey();
  if (perr) return h->Fail(*notifier, status::ConfigError, "Failed to get private key", perr);
  auto [key, kerr] = h->secrets->GetEncryptionKey();
  if (kerr) {
    return h->Fail(*notifier, status::ConnectionError, "Failed to get encryption key", kerr);
  }
  auto tasks = std::make_shared<const TaskRunner>(TaskRunner{
      .h = h,
      .services = services,
      .notifier = notifier,
      .private_key = std::move(pk),
      .encryption_key = std::move(key.key),
  });
  auto job = [tasks](const Ctx& rctx) -> Error { return tasks->RunAll(rctx); };
  return Runner::Start(ctx, [h = h, job, timings](const Ctx& rctx) {
    log::Info("Task runner started");
    RunLoop(rctx, timings, job);
    h->Close();
  });
}

}  // namespace strova::agent
