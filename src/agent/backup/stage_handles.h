// What the send and acknowledge stages each open for a volume: a tree-database
// handle of their own, a storage client and a control client.
#pragma once

#include <memory>

#include "agent/rpc/service_connector.h"
#include "agent/backup/tree_opener.h"
#include "agent/backup/volume_job.h"
#include "core/result.h"

namespace strova::tasks {

struct StageHandles {
  std::unique_ptr<tree::VolumeIndexProvider> tree;
  std::unique_ptr<helpers::StorageClient> storage;
  std::unique_ptr<helpers::CommanderClient> Commander;
};

// Opens the three for `job` (its mount point's tree database, its storage
// and control hosts) in that order; when one fails, closes those already
// open and gives the failure wrapped with what could not be made.
Result<StageHandles> OpenStageHandles(const TreeOpener& open_tree, const VolumeJob& job,
                                      helpers::ServiceConnector& connector);

}  // namespace strova::tasks
