/*
 * Opens a volume job's tree database, then its storage client, then its commander client, and
 * returns all three together. If any open fails, the handles already opened are closed, newest
 * first, before the wrapped error is returned, so a failed call leaves no handle open.
 */
#include "agent/backup/stage_handles.h"

namespace strova::tasks {

Result<StageHandles> OpenStageHandles(const TreeOpener& open_tree, const VolumeJob& job,
                                      helpers::ServiceConnector& connector) {
  auto [db, err] = open_tree(job.Mountpoint);
  if (err) return Wrap(err, "failed to create volume tree data provider - ");
  auto [storage, serr] = connector.CreateStorageClient(job.StorageHost);
  if (serr) {
    (void)db->Close();  // the failed open is what is told
    return Wrap(serr, "failed to create storage client - ");
  }
  auto [commander, cerr] = connector.CreateCommanderClient(job.CommanderHost);
  if (cerr) {
    (void)storage->Close();  // the failed open is what is told
    (void)db->Close();
    return Wrap(cerr, "failed to create commander client - ");
  }
  return StageHandles{std::move(db), std::move(storage), std::move(commander)};
}

}  // namespace strova::tasks
