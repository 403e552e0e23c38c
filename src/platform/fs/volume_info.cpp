/*
 * Gathers facts about a mounted file system for the volume list. It finds the block device behind
 * a mount entry, the file system's size, and a drive type from device numbers and sysfs. The
 * file-system UUID comes from the superblock through libblkid or from the kernel through an ioctl
 * on the mounted folder, and btrfs subvolume facts come through libbtrfsutil. VolumeRootIdOf
 * records a volume root's device, inode and mount id. OpenVolumeRoot later reopens that root only
 * when the same folder on the same mount is still there.
 */
#include "platform/fs/volume_info.h"

#include <blkid/blkid.h>
#include <btrfsutil.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>

#include "core/text.h"
#include "platform/fs/errors.h"

// Kernel headers older than 6.5 lack these; the values are the kernel's.
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
  __u8 len;
  __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace strova::platform::fs {
namespace {

// Reads one integer from the file, and any nonzero value is true. Returns false and leaves *value
// untouched when the file is missing or does not start with a number.
bool ReadFlag(const std::string& file, bool* value) {
  std::ifstream in(file);
  int v = 0;
  if (!(in >> v)) return false;
  *value = v != 0;
  return true;
}

// Formats 16 bytes as lowercase 8-4-4-4-12 UUID text, 36 characters long.
std::string UuidText(const uint8_t* b) {
  return StrFormat("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                   b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// errno is taken before any other call can change it. Callers set errno to 0 first, so a nonzero
// value belongs to the failed libbtrfsutil call and becomes the error's cause.
Error BtrfsError(enum btrfs_util_error err, const std::string& path) {
  int saved = errno;
  std::string text = btrfs_util_strerror(err);
  if (saved != 0) return Error::FromErrno(saved, text + " " + path + ": ");
  return Error::New(text + " " + path);
}

}  // namespace

std::optional<BlockDevice> BlockDeviceOf(const MountEntry& m) {
  struct stat st {};
  // A source path that is itself a block device node is used as is, with the device number read
  // from that node.
  if (!m.source.empty() && m.source.front() == '/' && ::stat(m.source.c_str(), &st) == 0 &&
      S_ISBLK(st.st_mode)) {
    return BlockDevice{m.source, major(st.st_rdev), minor(st.st_rdev)};
  }
  // The mount's major number is 0 when no block device backs it, so there is nothing to find.
  if (m.major == 0) return std::nullopt;
  // The source may name a node that does not exist here (/dev/root); the
  // kernel's device number still leads to the device.
  std::string node = StrFormat("/dev/block/%u:%u", m.major, m.minor);
  if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return BlockDevice{node, m.major, m.minor};
  std::string sys = StrFormat("/sys/dev/block/%u:%u", m.major, m.minor);
  if (::stat(sys.c_str(), &st) == 0) return BlockDevice{node, m.major, m.minor};
  return std::nullopt;
}

Result<uint64_t> TotalBytes(const std::string& mount_point) {
  struct statvfs vfs {};
  if (::statvfs(mount_point.c_str(), &vfs) != 0) return Error::FromErrno(errno, "statvfs " + mount_point + ": ");
  // f_blocks counts units of f_frsize; for example, 262144 blocks of 4096 bytes give 1073741824
  // bytes. Both values are widened first so the product cannot overflow 32 bits.
  return static_cast<uint64_t>(vfs.f_blocks) * static_cast<uint64_t>(vfs.f_frsize);
}

uint32_t DriveTypeOf(const BlockDevice& dev, const std::string& sysfs_root) {
  // SCSI optical drives and RAM disks by their major numbers.
  if (dev.major == 11) return DRIVE_CDROM;
  if (dev.major == 1) return DRIVE_RAMDISK;
  // sysfs_root lets tests point at a fake tree. The entry is looked up by device number, not by
  // node name.
  std::string base = StrFormat("%s/dev/block/%u:%u", sysfs_root.c_str(), dev.major, dev.minor);
  bool removable = false;
  // A partition's flag lives on its disk, the folder above it.
  if (ReadFlag(base + "/removable", &removable) || ReadFlag(base + "/../removable", &removable)) {
    return removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
  }
  // When no readable flag exists at either level, the drive counts as fixed.
  return DRIVE_FIXED;
}

Result<std::string> FilesystemUuid(const std::string& device_path) {
  blkid_probe pr = blkid_new_probe_from_filename(device_path.c_str());
  // When libblkid leaves errno at 0, the failure is reported as EIO.
  if (pr == nullptr) return Error::FromErrno(errno != 0 ? errno : EIO, "probe " + device_path + ": ");
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  // The safe probe returns 0 when it finds a file system, 1 when it finds none, -2 when signatures
  // conflict, and another negative value on other failures. A result of 1 falls through to an
  // empty UUID.
  int rc = blkid_do_safeprobe(pr);
  std::string uuid;
  if (rc == 0) {
    const char* data = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(pr, "UUID", &data, &len) == 0 && data != nullptr) uuid.assign(data);
  }
  // The probe is freed before any of the returns below, so every path releases it.
  blkid_free_probe(pr);
  if (rc == -2) return Error::New("probe " + device_path + ": ambiguous file system");
  if (rc < 0) return Error::New("probe " + device_path + ": cannot read the superblock");
  return uuid;
}

Result<std::string> MountedFilesystemUuid(const std::string& mount_point) {
  // A directory opened for reading: the ioctl needs a real open, and a
  // directory neither blocks nor has contents to read here.
  int fd = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + mount_point + ": ");
  struct fsuuid2 id {};
  const int rc = ::ioctl(fd, FS_IOC_GETFSUUID, &id);
  // errno is saved before close, which may overwrite it.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) {
    // Not offered by this kernel or file system: nothing to tell.
    if (saved == ENOTTY || saved == EINVAL || saved == EOPNOTSUPP || saved == ENOSYS) return std::string();
    return Error::FromErrno(saved, "uuid of " + mount_point + ": ");
  }
  // A length other than 16 cannot be shown in UUID text and is reported as no UUID.
  if (id.len != sizeof(id.uuid)) return std::string();
  return UuidText(id.uuid);
}

const Error kErrVolumeNotMounted = Error::New("volume is not mounted");

Result<VolumeRootId> VolumeRootIdOf(int fd, std::string_view shown) {
  struct statx stx {};
  // An empty path with AT_EMPTY_PATH asks about fd itself, which also works for an O_PATH
  // descriptor.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_MNT_ID, &stx) != 0) {
    return Error::FromErrno(errno, "statx " + std::string(shown) + ": ");
  }
  VolumeRootId id;
  id.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  id.ino = stx.stx_ino;
  // Without STATX_MNT_ID in the returned mask, mount_id stays 0, meaning unknown.
  if ((stx.stx_mask & STATX_MNT_ID) != 0) id.mount_id = stx.stx_mnt_id;
  return id;
}

Result<UniqueFd> OpenVolumeRoot(const std::string& mountpoint, const VolumeRootId& expected) {
  // O_PATH opens the folder without needing read permission on it.
  auto [fd, err] = Open(mountpoint, O_PATH | O_DIRECTORY);
  if (err) {
    // A missing folder, or a path with a part that is not a folder, both mean the volume is gone.
    if (IsNotFound(err) || SysErrnoOf(err) == ENOTDIR) {
      return WrapText(kErrVolumeNotMounted, "volume " + mountpoint + " is not mounted: " + err.Text());
    }
    return err;
  }
  if (!expected.Known()) return std::move(fd);
  auto [now, ierr] = VolumeRootIdOf(fd.Get(), mountpoint);
  if (ierr) return ierr;
  // A kernel that gives no mount identifier leaves the folder alone to
  // compare.
  const bool same_mount = now.mount_id == 0 || expected.mount_id == 0 || now.mount_id == expected.mount_id;
  // For example, after an unmount the folder beneath has another device and inode, so this check
  // fails even where no mount id is known.
  if (now.dev != expected.dev || now.ino != expected.ino || !same_mount) {
    return WrapText(kErrVolumeNotMounted,
                    "volume " + mountpoint + " is not mounted: another folder is in its place");
  }
  return std::move(fd);
}

Result<bool> IsBtrfsSubvolume(const std::string& path) {
  // Cleared so that BtrfsError reports only an errno this call set.
  errno = 0;
  enum btrfs_util_error err = btrfs_util_is_subvolume(path.c_str());
  if (err == BTRFS_UTIL_OK) return true;
  if (err == BTRFS_UTIL_ERROR_NOT_BTRFS || err == BTRFS_UTIL_ERROR_NOT_SUBVOLUME) return false;
  return BtrfsError(err, path);
}

Result<std::string> BtrfsSubvolumeUuid(const std::string& path) {
  struct btrfs_util_subvolume_info info {};
  errno = 0;
  enum btrfs_util_error err = btrfs_util_subvolume_info(path.c_str(), 0, &info);
  if (err != BTRFS_UTIL_OK) return BtrfsError(err, path);
  bool zero = true;
  // An all-zero UUID gives an empty string, as for the top-level subvolume.
  for (uint8_t b : info.uuid) zero = zero && b == 0;
  if (zero) return std::string();
  return UuidText(info.uuid);
}

}  // namespace strova::platform::fs
