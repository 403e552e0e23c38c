// The one call that tells the storage service a volume's tree hash, made
// when a backup's data is acknowledged and when an older hash is migrated.
#pragma once

#include <string>

#include "agent/rpc/service_clients.h"
#include "core/context.h"
#include "core/error.h"

namespace strova::tasks {

// Sends `hash` as the tree hash of volume `volume_guid` in backup `backupID`,
// authorised by the backup's storage `token`, within `timeout` of ctx
// ("failed to send storage update hash request - ").
Error SendVolumeHash(const Ctx& ctx, helpers::StorageClient& storage, const std::string& token,
                     const std::string& backupID, const std::string& volume_guid, const std::string& hash,
                     Duration timeout);

}  // namespace strova::tasks
