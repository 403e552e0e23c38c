// How the backup's stages open a volume's tree database: each stage and the
// progress report open a handle of their own at the volume's mount point,
// through the environment's opener (agent::Env::OpenTreeDatabase).
#pragma once

#include "agent/env.h"

namespace strova::tasks {

// Opens the tree database of the volume mounted at `mountpoint`. The backup
// gives its stages one bound to the volume's root folder
// (agent::Env::OpenTreeDatabase with filesystem::Volume::Root), so a volume
// unmounted meanwhile fails the open instead of getting a new database.
using TreeOpener =
    std::function<Result<std::unique_ptr<tree::VolumeIndexProvider>>(const std::string& mountpoint)>;

// The tree database in the hidden folder at the volume's root, for callers
// without an environment record (stage tests).
TreeOpener DefaultTreeOpener();

}  // namespace strova::tasks
