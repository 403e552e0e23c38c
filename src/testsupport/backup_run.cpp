#include "testsupport/backup_run.h"

namespace strova::testsupport {

BackupOutcome RegisterAndBackUp(const Ctx& ctx, const BackupAttempt& attempt,
                                status::StatusNotifier& notifier, helpers::ServiceConnector& connector,
                                const agent::Env& env) {
  tasks::RegisterBackupRequest reg;
  reg.CommanderHost = attempt.CommanderHost;
  reg.AgentID = attempt.AgentID;
  reg.BackupID = attempt.ResumeID;
  reg.Policy = attempt.Policy;
  auto [approval, err] = tasks::RegisterBackup(ctx, reg, connector);
  if (err) return {"", err};
  tasks::BackupRequest req;
  req.CommanderHost = attempt.CommanderHost;
  req.StorageHost = approval.StorageHost;
  req.AccessToken = approval.AccessToken;
  req.AgentID = attempt.AgentID;
  req.BackupID = approval.BackupID;
  req.EncryptionKey = attempt.EncryptionKey;
  req.Policy = attempt.Policy;
  Error berr = tasks::Backup(ctx, req, notifier, connector, env, attempt.Timings);
  return {approval.BackupID, std::move(berr)};
}

}  // namespace strova::testsupport
