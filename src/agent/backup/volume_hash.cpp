/*
 * Reports one volume's hash: builds a single-volume UpdateVolumeHashRequest from the job, sends it
 * with the job's storage token under a deadline, and wraps any failure.
 */
#include "agent/backup/volume_hash.h"

#include "security/auth/tokens.h"

namespace strova::tasks {

Error SendVolumeHash(const Ctx& ctx, helpers::StorageClient& storage, const VolumeJob& job, const std::string& hash,
                     Duration timeout) {
  datatransport::UpdateVolumeHashRequest request;
  request.set_backup_uuid(job.BackupID);
  datatransport::Volume* v = request.add_volumes();
  v->set_guid(job.volume_guid);
  v->set_hash(hash);
  auto [callCtx, release] = WithTimeout(ctx, timeout);
  Error err = storage.UpdateVolumeHash(auth::AddStorageTokenToContext(callCtx, job.storage_token), request).err;
  // Release runs before the error test, so it runs on both paths.
  release();
  if (err) return Wrap(err, "failed to send storage update hash request - ");
  return {};
}

}  // namespace strova::tasks
