// The one call that tells the storage service a volume's tree hash, made
// when a backup's data is acknowledged and when an older hash is migrated.
#pragma once

#include <chrono>
#include <string>

#include "agent/backup/volume_job.h"
#include "agent/rpc/service_clients.h"
#include "core/context.h"
#include "core/error.h"

namespace strova::tasks {

// How long a hash report already on the wire when the backup is stopped
// (and the token renewal it waits on) may still run: the service may apply
// a report that the agent gives up on, and the agent must know whether it
// did, since the next registration carries the hash the service holds.
inline constexpr Duration kStopGrace = std::chrono::seconds(3);

// Sends `hash` as the tree hash of the job's volume in the job's backup,
// authorised by the job's storage token, within `timeout` of ctx ("failed
// to send storage update hash request - "). A caller that lets a report
// on the wire end after a stop passes a context made WithGrace and tests
// the stop itself before calling.
Error SendVolumeHash(const Ctx& ctx, helpers::StorageClient& storage, const VolumeJob& job, const std::string& hash,
                     Duration timeout);

}  // namespace strova::tasks
