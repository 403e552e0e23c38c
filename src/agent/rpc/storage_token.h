// The storage token of a running backup: kept while it is good for more
// than five minutes, renewed through the control service otherwise.
#pragma once

#include <string>

#include "agent/rpc/service_clients.h"
#include "core/context.h"
#include "core/result.h"

namespace strova::tasks {

// The token to use from now on: `token` itself while it expires more than
// five minutes from now, else a fresh one from the control service's
// GetBackupToken for `backupID` (an unreadable token, an empty one included,
// counts as expiring and is replaced after a warning). The renewal runs
// under a 600-second deadline derived from ctx; `commander` stays open. On
// failure the token is empty and the error keeps the service's status code.
Result<std::string> getStorageToken(const Ctx& ctx, const std::string& token,
                                    const std::string& backupID, helpers::CommanderClient& commander);

}  // namespace strova::tasks
