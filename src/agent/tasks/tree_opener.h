// How the backup's stages open a volume's tree database: each stage and the
// progress report open a handle of their own at the volume's mount point,
// through the environment's opener (agent::Env::OpenTreeDatabase).
#pragma once

#include "agent/env.h"

namespace strova::tasks {

using TreeOpener = agent::TreeDatabaseOpener;

// The tree database in the hidden folder at the volume's root, for callers
// without an environment record (stage tests).
TreeOpener DefaultTreeOpener();

}  // namespace strova::tasks
