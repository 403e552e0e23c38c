// How the backup's stages open a volume's tree database: each stage and the
// progress report open a handle of their own at the volume's mount point.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "tree/volume_index_provider.h"

namespace strova::tasks {

using TreeOpener =
    std::function<Result<std::unique_ptr<tree::VolumeIndexProvider>>(const std::string& mountpoint)>;

// The tree database in the hidden folder at the volume's root.
TreeOpener DefaultTreeOpener();

}  // namespace strova::tasks
