// The Linux snapshot platform: a read-only btrfs snapshot of the subvolume
// mounted at the volume's mount point, in the folder .strova/snapshots/{GUID}
// at the volume's root. The snapshot's device object is that folder. Like the
// platform's non-persistent shadow copies, a snapshot lives until the last
// reference to its backup-components object is released; snapshots left
// behind by a process that ended without releasing are removed before the
// next snapshot of the same volume is taken. A volume that is not the root of
// a btrfs subvolume is reported unsupported. Creating an object needs
// CAP_SYS_ADMIN (deleting a snapshot does).
#pragma once

#include <memory>
#include <string>

#include "platform/vss/vss_api.h"

namespace strova::platform::vss {

// The provider identifier that snapshot properties report.
inline constexpr Guid kBtrfsProviderId{0x6B7D3E2A, 0x94C1, 0x4F0B, {0x9E, 0x55, 0x2D, 0x8A, 0x1C, 0x4F, 0x7B, 0x30}};

// The folder, below a volume's mount point, that holds its snapshots.
inline constexpr const char* kSnapshotFolder = ".strova/snapshots";

std::shared_ptr<Platform> NewBtrfsPlatform();

}  // namespace strova::platform::vss
