// How the backup's stages open a volume's tree database: each stage and the
// progress report open a handle of their own at the volume's mount point,
// through the environment's opener (agent::Env::open_tree_database).
#pragma once

#include "agent/env.h"
#include "filesystem/volumes.h"

namespace strova::tasks {

// Opens the tree database of the volume mounted at `mountpoint`. The backup
// gives its stages one bound to the volume's root folder
// (agent::Env::open_tree_database with filesystem::Volume::root), so a volume
// unmounted meanwhile fails the open instead of getting a new database.
using TreeOpener =
    std::function<Result<std::unique_ptr<tree::VolumeIndexProvider>>(const std::string& mountpoint)>;

// The tree database in the hidden folder at the volume's root, for callers
// without an environment record (stage tests).
TreeOpener DefaultTreeOpener();

// When `err`, from opening or reading the volume's tree database, says that
// the database itself cannot be used (tree::IsDamagedTreeDatabase), sets it
// aside (with the record of sent bundles beside it) through
// env.set_aside_tree_database, so that the next open starts a new one and the
// volume is backed up in full, and warns naming what was set aside
// ("set_aside", the paths separated by commas). True when it did; false (with a warning when setting it aside
// failed) when the volume's database is as it was.
bool SetAsideDamagedTreeDatabase(const agent::Env& env, const filesystem::Volume& volume, const Error& err);

}  // namespace strova::tasks
