// What the volume list needs to know about one mounted file system: its
// block device, size, drive type and identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/fs/mountinfo.h"

namespace strova::platform::fs {

// Drive types.
inline constexpr uint32_t DRIVE_UNKNOWN = 0;
inline constexpr uint32_t DRIVE_REMOVABLE = 2;
inline constexpr uint32_t DRIVE_FIXED = 3;
inline constexpr uint32_t DRIVE_CDROM = 5;
inline constexpr uint32_t DRIVE_RAMDISK = 6;

struct BlockDevice {
  std::string path;  // a device node to probe
  uint32_t major = 0;
  uint32_t minor = 0;
};

// The block device behind a mount: the source when it is a block device node,
// else the node for the superblock's device number. Empty when the mount has
// no block device (pseudo, network and FUSE file systems): such a mount is no
// volume.
std::optional<BlockDevice> BlockDeviceOf(const MountEntry& m);

// Total size in bytes of the file system mounted at `mount_point`.
Result<uint64_t> TotalBytes(const std::string& mount_point);

// Removable media (the kernel's "removable" flag of the disk), optical
// drives and RAM disks; anything else, also when sysfs cannot tell, is fixed.
uint32_t DriveTypeOf(const BlockDevice& dev, const std::string& sysfs_root = "/sys");

// The file-system UUID that the superblock on the device holds; empty for a
// file system that has none (squashfs, iso9660).
Result<std::string> FilesystemUuid(const std::string& device_path);

// Whether `path` is the root of a btrfs subvolume (false when not btrfs).
Result<bool> IsBtrfsSubvolume(const std::string& path);
// The UUID of the btrfs subvolume whose root is `path`; empty for the
// top-level subvolume, which has none.
Result<std::string> BtrfsSubvolumeUuid(const std::string& path);

}  // namespace strova::platform::fs
