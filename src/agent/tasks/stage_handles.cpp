/*
 * Opens the volume's tree database, a storage client and a commander client, in that order, and
 * returns them together; a failed step closes the handles opened before it and wraps its error, so
 * the caller gets handles only on success.
 */
#include "agent/tasks/stage_handles.h"

namespace strova::tasks {

Result<StageHandles> OpenStageHandles(const TreeOpener& openTree, const std::string& mountpoint,
                                      helpers::ServiceConnector& connector,
                                      const std::string& storageHost,
                                      const std::string& commanderHost) {
  auto [db, err] = openTree(mountpoint);
  if (err) return Wrap(err, "failed to create volume tree data provider - ");
  auto [storage, serr] = connector.CreateStorageClient(storageHost);
  if (serr) {
    db->Close();
    return Wrap(serr, "failed to create storage client - ");
  }
  auto [commander, cerr] = connector.CreateCommanderClient(commanderHost);
  if (cerr) {
    // Closed in reverse order of opening.
    storage->Close();
    db->Close();
    return Wrap(cerr, "failed to create commander client - ");
  }
  return StageHandles{std::move(db), std::move(storage), std::move(commander)};
}

}  // namespace strova::tasks
