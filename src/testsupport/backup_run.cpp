/*
 * Builds the runtime's backup round over the registration and backup tasks, bound to the given
 * connector and environment, and runs approval followed by the backup.
 */
#include "testsupport/backup_run.h"

#include "agent/runtime/backup_round.h"

namespace strova::testsupport {

BackupOutcome RegisterAndBackUp(const Ctx& ctx, const BackupAttempt& attempt,
                                status::StatusNotifier& notifier, helpers::ServiceConnector& connector,
                                const agent::Env& env) {
  // The runtime's round over the tasks themselves, with the attempt's waits.
  agent::Services services;
  // The lambdas capture connector, env and attempt by reference; they are used only while this
  // function runs.
  services.RegisterBackup = [&connector](const Ctx& c, const tasks::RegisterBackupRequest& req) {
    return tasks::RegisterBackup(c, req, connector);
  };
  services.Backup = [&connector, &env, &attempt](const Ctx& c, const agent::BackupJob& job,
                                                 status::StatusNotifier& n) {
    return tasks::Backup(c, job, n, connector, env, attempt.timings);
  };
  const agent::BackupRound round{
      .services = services,
      .notifier = notifier,
      .commander = attempt.CommanderHost,
      .agent_id = attempt.AgentID,
      .encryption_key = attempt.EncryptionKey,
      .policy = attempt.Policy,
  };
  auto [approval, err] = round.Approve(ctx, attempt.resume_id);
  // When approval fails, no backup runs and the identifier comes back empty.
  if (err) return {"", err};
  Error berr = round.Run(ctx, approval);
  return {approval.BackupID, std::move(berr)};
}

}  // namespace strova::testsupport
