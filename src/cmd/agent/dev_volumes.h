// The development override STROVA_VOLUMES: folders that stand in for the
// machine's volumes, so that the built agent can back up a sample folder
// beside the machine's own agent.
#pragma once

#include <string_view>
#include <vector>

#include "filesystem/volumes.h"

namespace strova::cmd {

// The ':'-separated folders of `list`, each a fixed, writable ext4 volume
// whose GUID is made from its path and whose size is that of the file system
// holding it (a volume of size 0 is refused by a strict service). A folder
// whose file system cannot be asked is left out with a warning, as the
// enumeration leaves out a volume without space information.
std::vector<filesystem::Win32_Volume> FolderVolumes(std::string_view list);

}  // namespace strova::cmd
