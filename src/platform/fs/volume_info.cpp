#include "platform/fs/volume_info.h"

#include <blkid/blkid.h>
#include <btrfsutil.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>

#include "core/text.h"

namespace strova::platform::fs {
namespace {

bool ReadFlag(const std::string& file, bool* value) {
  std::ifstream in(file);
  int v = 0;
  if (!(in >> v)) return false;
  *value = v != 0;
  return true;
}

std::string UuidText(const uint8_t* b) {
  return StrFormat("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                   b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

Error BtrfsError(enum btrfs_util_error err, const std::string& path) {
  int saved = errno;
  std::string text = btrfs_util_strerror(err);
  if (saved != 0) return Error::FromErrno(saved, text + " " + path + ": ");
  return Error::New(text + " " + path);
}

}  // namespace

std::optional<BlockDevice> BlockDeviceOf(const MountEntry& m) {
  struct stat st {};
  if (!m.source.empty() && m.source.front() == '/' && ::stat(m.source.c_str(), &st) == 0 &&
      S_ISBLK(st.st_mode)) {
    return BlockDevice{m.source, major(st.st_rdev), minor(st.st_rdev)};
  }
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
  return static_cast<uint64_t>(vfs.f_blocks) * static_cast<uint64_t>(vfs.f_frsize);
}

uint32_t DriveTypeOf(const BlockDevice& dev, const std::string& sysfs_root) {
  // SCSI optical drives and RAM disks by their major numbers.
  if (dev.major == 11) return DRIVE_CDROM;
  if (dev.major == 1) return DRIVE_RAMDISK;
  std::string base = StrFormat("%s/dev/block/%u:%u", sysfs_root.c_str(), dev.major, dev.minor);
  bool removable = false;
  // A partition's flag lives on its disk, the folder above it.
  if (ReadFlag(base + "/removable", &removable) || ReadFlag(base + "/../removable", &removable)) {
    return removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
  }
  return DRIVE_FIXED;
}

Result<std::string> FilesystemUuid(const std::string& device_path) {
  blkid_probe pr = blkid_new_probe_from_filename(device_path.c_str());
  if (pr == nullptr) return Error::FromErrno(errno != 0 ? errno : EIO, "probe " + device_path + ": ");
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  int rc = blkid_do_safeprobe(pr);
  std::string uuid;
  if (rc == 0) {
    const char* data = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(pr, "UUID", &data, &len) == 0 && data != nullptr) uuid.assign(data);
  }
  blkid_free_probe(pr);
  if (rc == -2) return Error::New("probe " + device_path + ": ambiguous file system");
  if (rc < 0) return Error::New("probe " + device_path + ": cannot read the superblock");
  return uuid;
}

Result<bool> IsBtrfsSubvolume(const std::string& path) {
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
  for (uint8_t b : info.uuid) zero = zero && b == 0;
  if (zero) return std::string();
  return UuidText(info.uuid);
}

}  // namespace strova::platform::fs
