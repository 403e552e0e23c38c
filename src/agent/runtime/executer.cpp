/*
 * Drives the agent through registration, deployment and steady syncing, one step per Run call,
 * opening and closing the config and secrets stores around that step. StepRegister obtains an
 * agent ID, StepDeploy the commander address, tenant and encryption key plus the log runner, and
 * StepSync syncs on an interval and starts task and backup runners. State advances only on
 * success, so a failed step repeats on the next call.
 */
#include "agent/runtime/executer.h"

#include "agent/log_error.h"
#include "agent/runtime/runners.h"
#include "agent/rpc/backoff_loop.h"
#include "controldb/jsonfields/schedule/schedule.h"
#include "core/text.h"
#include "registerrpc/register.h"
#include "security/rsa_key.h"
#include "security/secrets/secret_provider.h"
#include "security/unwrap.h"
#include "sinkkit/config_provider.h"
#include "log/log.h"

namespace strova::agent {
namespace {

// A value never set, as distinct from a read that failed: the steps treat it as work still to do,
// not as an error.
bool Absent(const Error& err) { return Is(err, sinkkit::ErrConfigNoValue); }

}  // namespace

// Logs the error with the state to show and hands the same error back, so a step can fail in one
// return statement.
Error AgentExecuter::Report(status::State shown, std::string_view msg, const Error& err) {
  LogError(*status_notifier, shown, msg, "error", err);
  return err;
}

// Config and secrets are opened anew on each call and closed before returning, whatever the step's
// outcome.
Error AgentExecuter::Run(const Ctx& ctx) {
  auto [cfg, cerr] = config_creator->CreateAgentConfig();
  if (cerr) return Report(status::ConfigError, "Failed to create agent config", cerr);
  auto [secrets, serr] = config_creator->CreateAgentSecrets();
  if (serr) {
    (void)cfg->Close();
    return Report(status::ConfigError, "Failed to create agent secrets manager", serr);
  }
  Error err;
  switch (state) {
    case Register: err = StepRegister(ctx, *cfg, *secrets); break;
    case Deploy: err = StepDeploy(ctx, *cfg, *secrets); break;
    case Sync: err = StepSync(ctx, *cfg, *secrets); break;
    default: err = Error::New(StrFormat("unsupported state %d", static_cast<int>(state)));
  }
  // The step's outcome is decided and each of its writes stored: a failed
  // close changes neither.
  (void)secrets->Close();
  (void)cfg->Close();
  return err;
}

Error AgentExecuter::StepRegister(const Ctx& ctx, data::AgentConfig& cfg,
                                  data::AgentSecrets& secrets) {
  auto [id, err] = cfg.GetAgentID();
  if (err && !Absent(err)) return Report(status::ConfigError, "Failed to get agent ID", err);
  // Set before the branch, so an agent registered earlier gets its ID on the creator and notifier
  // too; a new registration sets them again.
  service_creator->SetAssetID(id);
  status_notifier->SetAgentID(id);
  if (err) {
    log::Info("Starting agent registration");
    auto [host, herr] = cfg.GetRegistrationAddress();
    if (herr) return Report(status::ConfigError, "Failed to get registration address", herr);
    auto [token, terr] = cfg.GetRegistrationToken();
    if (terr) return Report(status::ConfigError, "Failed to get registration token", terr);
    auto [key, kerr] = secrets.GetPrivateKey();
    if (kerr) return Report(status::ConfigError, "Failed to get private key", kerr);
    // Only the public half of the stored key pair leaves the agent; the encryption key requested
    // in StepDeploy comes back wrapped and is unwrapped with the private half.
    std::string pem = security::EncodeRsaPublicKey(key.Public());
    auto [registered, rerr] = services.Register(ctx, {host, token, pem});
    if (rerr) {
      LogError(*status_notifier, status::ConnectionError, "Failed to register the agent", "error",
               rerr, "RegistrationHost", host);
      return rerr;
    }
    const std::string& new_id = registered.AgentID;
    log::Info("Agent registered", "id", new_id);
    // The secrets are written first: if the config write then fails, the next call still finds no
    // ID in the config and registers again.
    if (Error e = secrets.SetAgentID(new_id)) {
      return Report(status::ConfigError, "Failed to store agent ID in secrets", e);
    }
    if (Error e = cfg.SetAgentID(new_id)) {
      return Report(status::ConfigError, "Failed to store agent ID in config", e);
    }
    service_creator->SetAssetID(new_id);
    status_notifier->SetAgentID(new_id);
  }
  // Every early return above leaves the state as it was, so the next Run repeats this step.
  state = Deploy;
  return {};
}

Error AgentExecuter::StepDeploy(const Ctx& ctx, data::AgentConfig& cfg,
                                data::AgentSecrets& secrets) {
  auto [commander, err] = cfg.GetCommanderAddress();
  if (err && !Absent(err)) return Report(status::ConfigError, "Failed to get C&C address", err);
  if (err) {
    log::Info("Requesting agent C&C address");
    auto [host, herr] = cfg.GetRegistrationAddress();
    if (herr) return Report(status::ConfigError, "Failed to get registration address", herr);
    auto [dep, derr] = services.RequestCommander(ctx, {host});
    if (derr) {
      // An unpaired agent is not an error: it shows the Unpaired state and returns without Report,
      // to be asked again on the next call.
      if (CodeOf(derr) == registerrpc::CodeNotPaired) {
        log::Info("Agent has not been paired yet");
        status_notifier->SetState(status::Unpaired);
        return derr;
      }
      return Report(status::ConnectionError, "Failed to request C&C address", derr);
    }
    // The tenant is stored before the commander address, which is the value checked above; if
    // storing the address fails, the next call asks again and rewrites the tenant.
    if (Error e = cfg.SetTenantID(dep.TenantID)) {
      return Report(status::ConfigError, "Failed to store tenant", e);
    }
    log::Info("Received agent C&C address", "address", dep.Commander);
    if (Error e = cfg.SetCommanderAddress(dep.Commander)) {
      return Report(status::ConfigError, "Failed to store C&C address", e);
    }
  }
  auto [tenant, terr] = cfg.GetTenantID();
  if (terr) return Report(status::ConfigError, "Failed to get tenant", terr);
  service_creator->SetTenantID(tenant);
  status_notifier->SetTenantID(tenant);

  // A running log runner is kept; a missing or ended one is replaced.
  if (log_runner && log_runner->IsRunning()) {
    log::Trace("Received C&C deployment, but log runner is already running");
  } else {
    log::Info("Received C&C deployment, creating log runner");
    auto [runner, lerr] =
        CreateLogRunner(ctx, *config_creator, services.SendAgentLog, status_notifier, timings);
    if (lerr) return Report(status::ConfigError, "Failed to create log runner", lerr);
    Replace(log_runner, runner);
  }

  auto [key, kerr] = secrets.GetEncryptionKey();
  if (kerr && !Is(kerr, secrets::ErrNotExist)) {
    return Report(status::ConnectionError, "Failed to get encryption key", kerr);
  }
  // Only a key that does not exist yet is requested; any other read error stops the step above.
  if (kerr) {
    log::Info("Requesting agent encryption key");
    auto [id, ierr] = cfg.GetAgentID();
    if (ierr) return Report(status::ConfigError, "Failed to get agent ID", ierr);
    auto [pk, perr] = secrets.GetPrivateKey();
    if (perr) return Report(status::ConfigError, "Failed to get private key", perr);
    auto [addr, aerr] = cfg.GetCommanderAddress();
    if (aerr) return Report(status::ConfigError, "Failed to get C&C address", aerr);
    auto [reply, werr] = services.RequestEncryptionKey(ctx, {addr, id});
    if (werr) return Report(status::ConnectionError, "Failed to request encryption key", werr);
    auto [plain, uerr] = security::UnwrapEncryptionKey(pk, reply.EncryptionKeyWrapped);
    if (uerr) return Report(status::ConnectionError, "Failed to unwrap encryption key", uerr);
    log::Info("Received agent encryption key");
    if (Error e = secrets.SetStrovaEncryptionKey(plain)) {
      return Report(status::ConfigError, "Failed to store strova encryption key", e);
    }
  }
  // Idle and Sync are reached only once the commander address, tenant, log runner and encryption
  // key are all in place.
  status_notifier->SetState(status::Idle);
  state = Sync;
  return {};
}

Error AgentExecuter::StepSync(const Ctx& ctx, data::AgentConfig& cfg,
                              data::AgentSecrets& secrets) {
  auto [id, ierr] = cfg.GetAgentID();
  if (ierr) return Report(status::ConfigError, "Failed to get agent ID", ierr);
  // The sync part below runs at most once per sync_time; the backup check after it runs on every
  // call.
  auto [sync_time, lerr] = cfg.GetLoopSyncTime();
  if (lerr) return Report(status::ConfigError, "Failed to get loop sync time", lerr);

  // On the steady clock: a step of the wall clock neither stops the syncs
  // (set back) nor brings one early (set ahead).
  if (!last_sync || timings.steady_now() - *last_sync > sync_time) {
    log::Info("Syncing with C&C");
    auto [commander, cerr] = cfg.GetCommanderAddress();
    if (cerr) return Report(status::ConfigError, "Failed to get C&C address", cerr);
    auto [stored, perr] = cfg.GetBackupPolicy();
    if (perr && !Absent(perr)) {
      return Report(status::ConfigError, "Failed to get backup policy", perr);
    }
    tasks::SyncRequest request;
    request.CommanderHost = commander;
    request.AgentID = id;
    if (stored) request.Policy = *stored;
    auto [outcome, serr] = services.Sync(ctx, request, secrets);
    if (serr) return Report(status::ConnectionError, "Failed to sync with C&C service", serr);
    // Set only after a successful sync, so a failed one is tried again on the next call.
    last_sync = timings.steady_now();
    if (outcome.Policy) {
      log::Info("Received new backup policy");
      if (Error e = cfg.SetBackupPolicy(*outcome.Policy)) {
        return Report(status::ConfigError, "Failed to store backup policy", e);
      }
      // A backup running under the old policy is cancelled; the condition below decides when a new
      // runner starts.
      if (backup_runner && backup_runner->IsRunning()) {
        log::Info("Backup policy changed, canceling backup runner");
        backup_runner->Cancel();
      }
    }
    if (outcome.HasStaleAgentInfo) {
      log::Info("Received agent info update request");
      if (Error e = services.UpdateAgentInfo(ctx, {commander, id}, secrets)) {
        return Report(status::ConnectionError, "Failed to update agent info", e);
      }
    }
    if (outcome.HasTask) {
      if (task_runner && task_runner->IsRunning()) {
        log::Trace("Received C&C tasks acknowledgment, but task runner is already running");
      } else if (ctx->Done()) {
        return ctx->Err();
      } else {
        log::Info("Received C&C tasks acknowledgment, creating task runner");
        auto [runner, rerr] =
            CreateTaskRunner(ctx, *config_creator, services, status_notifier, timings);
        if (rerr) return Report(status::ConfigError, "Failed to create task runner", rerr);
        Replace(task_runner, runner);
      }
    }
  }

  // Read again, so a policy stored by the sync above already applies.
  auto [policy, perr] = cfg.GetBackupPolicy();
  if (perr && !Absent(perr)) return Report(status::ConfigError, "Failed to get backup policy", perr);
  if (!policy) {
    log::Info("Agent has empty backup policy, no backups will be taken");
    return helpers::ErrWantSleep;
  }
  if (status_notifier->IsBackupNow()) {
    log::Info("Backup was request from tray, resetting last backup time");
    // A zero last-backup time is behind now, so it is scheduled from as is and puts the next time
    // in the past; the check below then starts a backup.
    if (Error e = cfg.SetLastBackupTime(Time())) {
      return Report(status::BackUpError, "Failed to reset last backup time", e);
    }
  }
  auto [last, terr] = cfg.GetLastBackupTime();
  if (terr) return Report(status::BackUpError, "Failed to get last backup time", terr);
  auto [sched, scerr] = schedule::FromString(policy->schedule());
  if (scerr) return Report(status::BackUpError, "Failed to parse backup schedule", scerr);
  const Time now = timings.now();
  auto [next, nerr] = sched.GetNext(ScheduleFrom(last, now), id);
  if (nerr) return Report(status::BackUpError, "Failed to schedule next backup", nerr);
  auto [last_id, berr] = cfg.GetLastBackupID();
  if (berr) return Report(status::BackUpError, "Failed to get last backup ID", berr);

  // A stored last backup ID, kept by the backup runner between approval and finish, starts a
  // runner even before the schedule is due, so an unfinished backup is taken up again.
  if (now > next || !last_id.empty()) {
    // A stop that arrived during this step starts no new runner: one started
    // now would only begin an approval that its ended context cuts short.
    if (ctx->Done()) return ctx->Err();
    if (backup_runner && backup_runner->IsRunning()) {
      log::Trace("Backup condition reached, but backup runner is already running");
    } else {
      log::Info("Backup condition reached, creating backup runner");
      auto [runner, rerr] =
          CreateBackupRunner(ctx, *env, *config_creator, services, status_notifier, timings);
      if (rerr) return Report(status::ConfigError, "Failed to create backup runner", rerr);
      Replace(backup_runner, runner);
    }
  }
  // ErrWantSleep ends every pass that reaches the backup check, started runner or not, and Run
  // hands it back like any other error.
  return helpers::ErrWantSleep;
}

// Counted from a last backup ahead of now, the next one would wait for as
// long as the clock was wrong (a machine that booted a year ahead would back
// up a year later); counted from now, it is at most one step away. The first
// "now" is kept while the stored time stays ahead: counted from a now that
// moves on, the next backup would move on with it.
Time AgentExecuter::ScheduleFrom(const Time& stored, const Time& now) {
  // A stored time at or before now ends any earlier correction and is used as is.
  if (stored <= now) {
    future_last_backup_.reset();
    return stored;
  }
  // With stored one hour ahead, the first call keeps that now as taken_as; a call ten minutes
  // later with the same stored returns the first now, so the next backup stays put. A different
  // stored time starts over.
  if (!future_last_backup_ || future_last_backup_->stored != stored) {
    log::Warn("Last backup time is later than now, the schedule counts from now", "last",
              stored.FormatRFC3339(), "now", now.FormatRFC3339());
    future_last_backup_ = FutureLastBackup{.stored = stored, .taken_as = now.Local()};
  }
  return future_last_backup_->taken_as;
}

// Empty slots count as done; one running runner in any slot makes the executer not done.
bool AgentExecuter::IsDone() const {
  for (const auto* r : {&task_runner, &backup_runner, &log_runner}) {
    if (*r && (*r)->IsRunning()) return false;
  }
  return true;
}

void AgentExecuter::JoinRunners() {
  // Waits for each existing runner without cancelling it.
  for (auto* r : {&task_runner, &backup_runner, &log_runner}) {
    if (*r) (*r)->Join();
  }
}

// Both callers replace a slot only when it is empty or its runner no longer runs.
void AgentExecuter::Replace(std::shared_ptr<Runner>& slot, std::shared_ptr<Runner> next) {
  if (slot) slot->Join();  // it has ended: only its thread is left to join
  slot = std::move(next);
}

}  // namespace strova::agent
