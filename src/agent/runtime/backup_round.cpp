/*
 * Carries out a backup round's steps by handing the round's fields to its Services: Approve sends
 * a registration request, Run merges the returned Approval with the round's own address, agent,
 * key and policy into a BackupJob, and RecordHistory opens, extends, sends and closes the history.
 */
#include "agent/runtime/backup_round.h"

#include "agent/log_error.h"
#include "log/log.h"

namespace strova::agent {

Result<Approval> BackupRound::Approve(const Ctx& ctx, const std::string& resume_id) const {
  // These fields are positional and resume_id lands in the request's BackupID, so this order must
  // match RegisterBackupRequest's.
  return services.RegisterBackup(ctx, {commander, agent_id, resume_id, policy});
}

Error BackupRound::Run(const Ctx& ctx, const Approval& approval) const {
  const BackupJob job{
      .CommanderHost = commander,
      .StorageHost = approval.StorageHost,
      .AccessToken = approval.AccessToken,
      .AgentID = agent_id,
      .BackupID = approval.BackupID,
      .EncryptionKey = encryption_key,
      .Policy = policy,
  };
  return services.Backup(ctx, job, notifier);
}

void BackupRound::RecordHistory(const Ctx& ctx, const std::string& data_dir,
                                const std::string& backup_id, Time finished) const {
  auto [history, err] = services.open_history(data_dir);
  if (err) {
    LogError(notifier, status::ConfigError, "Failed to get backup statuses provider", "error", err);
    return;
  }
  // A failed append still sends what the history already holds.
  if (Error e = history->Append(backup_id, finished)) {
    LogError(notifier, status::ConfigError, "Failed to append last backup stats", "error", e);
  }
  log::Info("Sending backup statuses history (7 days)");
  if (Error e = services.send_history(ctx, *history, commander)) {
    LogError(notifier, status::ConnectionError, "Failed to send backup statuses", "error", e);
  }
  // Reached only when the open succeeded; the early return above leaves nothing to close.
  history->Close();
}

}  // namespace strova::agent
