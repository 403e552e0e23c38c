// One backup round of the runtime, in its named steps: the control service's
// approval, the approved backup, and the record of the finished backup in the
// history. The backup runner keeps the stored state between the steps (the
// approved identifier, the last backup's time); tests drive the first two
// steps over their own services.
#pragma once

#include <string>

#include "agent/runtime/services.h"
#include "agent/status/status.h"
#include "controlrpc/control.pb.h"
#include "core/context.h"
#include "core/result.h"
#include "core/timeval.h"

namespace strova::agent {

struct BackupRound {
  // RegisterBackup and Backup; open_history and send_history for the history.
  const Services& services;
  status::StatusNotifier& notifier;
  std::string commander;  // the control service's address
  std::string agent_id;
  std::string encryption_key;  // the data-encryption key of every storage request
  controlrpc::BackupPolicy policy;

  // Asks for a new backup, or to resume `resume_id` when it is not empty. A
  // refusal comes back as the service's error, its status code kept (paused
  // backups are told by their code).
  Result<Approval> Approve(const Ctx& ctx, const std::string& resume_id) const;
  // Runs the approved backup. No error only when every volume was processed
  // and both services accepted the completion.
  Error Run(const Ctx& ctx, const Approval& approval) const;
  // Appends the finished backup to the history kept in `data_dir` and sends
  // the history to the control service. A history that cannot be kept or
  // sent is logged and shown, never returned: the backup is finished, and the
  // next one sends the whole history again.
  void RecordHistory(const Ctx& ctx, const std::string& data_dir, const std::string& backup_id,
                     Time finished) const;
};

}  // namespace strova::agent
