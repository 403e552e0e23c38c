#include "agent/backup/volume_hash.h"

#include "security/auth/tokens.h"

namespace strova::tasks {

Error SendVolumeHash(const Ctx& ctx, helpers::StorageClient& storage, const std::string& token,
                     const std::string& backupID, const std::string& volume_guid, const std::string& hash,
                     Duration timeout) {
  datatransport::UpdateVolumeHashRequest request;
  request.set_backup_uuid(backupID);
  datatransport::Volume* v = request.add_volumes();
  v->set_guid(volume_guid);
  v->set_hash(hash);
  auto [callCtx, release] = WithTimeout(ctx, timeout);
  Error err = storage.UpdateVolumeHash(auth::AddStorageTokenToContext(callCtx, token), request).err;
  release();
  if (err) return Wrap(err, "failed to send storage update hash request - ");
  return {};
}

}  // namespace strova::tasks
