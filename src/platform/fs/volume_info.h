// What the volume list needs to know about one mounted file system: its
// block device, size, drive type and identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/fs/find_data.h"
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

// The file-system UUID that the kernel keeps for the file system mounted at
// `mount_point`, asked through the mounted folder (FS_IOC_GETFSUUID), so the
// device need not be opened (a container or a virtual machine may not let
// it be). Empty when the kernel holds none or is too old to tell (the caller
// may then probe the device); an identifier of zeros only is returned as it
// is, for the caller to refuse.
Result<std::string> MountedFilesystemUuid(const std::string& mount_point);

// What a volume's root folder was when the volume list was made: the folder
// (device and inode) and the mount that showed it. A folder left behind by
// an unmount, or another file system mounted in its place, differs in one of
// them.
struct VolumeRootId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t mount_id = 0;  // 0 where the kernel does not tell
  bool operator==(const VolumeRootId&) const = default;
  // False for the zero value, which names no folder.
  bool Known() const { return dev != 0 || ino != 0 || mount_id != 0; }
};

// The identity of the open folder `fd`; errors name `shown`.
Result<VolumeRootId> VolumeRootIdOf(int fd, std::string_view shown);

// Wrapped by every failure of OpenVolumeRoot whose cause is a volume that is
// no longer mounted where it was.
extern const Error kErrVolumeNotMounted;

// Opens the folder `mountpoint` (O_PATH) and gives it only when it is still
// the volume root `expected`: anything else (a missing folder, the folder
// under it after an unmount, another mount) fails with an error that Is
// kErrVolumeNotMounted. An unknown `expected` (the zero value) accepts any
// folder.
Result<UniqueFd> OpenVolumeRoot(const std::string& mountpoint, const VolumeRootId& expected);

// Whether `path` is the root of a btrfs subvolume (false when not btrfs).
Result<bool> IsBtrfsSubvolume(const std::string& path);
// The UUID of the btrfs subvolume whose root is `path`; empty for the
// top-level subvolume, which has none.
Result<std::string> BtrfsSubvolumeUuid(const std::string& path);

}  // namespace strova::platform::fs
