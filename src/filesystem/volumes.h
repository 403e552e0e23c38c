// The volumes the agent protects.
//
// A volume is a mounted file system on a block device, taken from the mount
// table in its order. A file system mounted twice (or a folder of it bind-
// mounted elsewhere) is listed once, with its first mount of the whole file
// system; a btrfs subvolume mounted on its own is a volume of its own whose
// GUID is the subvolume's UUID (the file-system UUID would be shared by every
// subvolume). A volume whose properties cannot be read is left out with a
// warning. Of these, the eligible ones have a mount path, sit on a fixed
// drive, are writable and carry one of the supported file systems.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/fs/mountinfo.h"
#include "platform/fs/volume_info.h"
#include "sinkkit/json_writer.h"

namespace strova::filesystem {

inline constexpr uint32_t DriveTypeFixed = 3;
inline constexpr uint32_t FILE_READ_ONLY_VOLUME = 0x80000;

struct Volume {
  std::string Mountpoint;  // with its trailing "/"
  std::string Filesystem;  // as the mount table names it
  std::string Device;      // the mount's source device
  std::string GUID;        // the file-system (or btrfs subvolume) UUID
  uint64_t TotalSize = 0;
  int32_t BlockSize = 4096;
  // The root folder as the listing found it (not part of the JSON): the
  // volume is still mounted only while its mount point leads to this folder.
  platform::fs::VolumeRootId root;

  // {"mountpoint":...,"filesystem":...,"device":...,"guid":...,"total":...,"block":...}
  void WriteJson(sinkkit::JsonWriter& w) const;
  bool operator==(const Volume&) const = default;
};

// A JSON array of the volumes.
std::string VolumesJson(const std::vector<Volume>& volumes);

// The raw record of one volume before the eligibility rule.
struct Win32_Volume {
  std::string GUID;
  std::string Name;  // the device, which becomes Volume::Device
  std::string Mountpoint;
  uint32_t DriveType = 0;
  std::string FileSystem;
  uint64_t Capacity = 0;
  int32_t BlockSize = 4096;
  uint32_t Flags = 0;
  // The root folder; a source that leaves it unknown has it read by
  // GetVolumes.
  platform::fs::VolumeRootId root;
};

// The eligibility rule: a mount path, a fixed drive, not read-only, and a
// file system named (in any letter case) ext2, ext3, ext4, xfs, btrfs, ntfs
// or ntfs3.
bool IsEligibleVolume(const Win32_Volume& v);
// The eligible volumes, in order.
std::vector<Volume> EligibleVolumes(const std::vector<Win32_Volume>& all);

// Where the raw volume list comes from: MountTableSource on a machine; tests
// list temporary folders instead (the agent's environment record holds the
// source in use).
using VolumeSource = std::function<Result<std::vector<Win32_Volume>>()>;

// The raw volumes of this machine's mount table, enumerated afresh at every
// call of the source. A volume left out for the same reason at every listing
// (a device that cannot be probed, an identifier of zeros) is warned about
// once per source, that is once per process, not at every sync.
VolumeSource MountTableSource();

// The eligible volumes of `source`, listed afresh on every call; the
// source's error comes back unchanged. Each volume carries its root folder's
// identity; a volume whose source left it unknown and whose mount point
// cannot be opened is left out with a warning.
Result<std::vector<Volume>> GetVolumes(const VolumeSource& source);

// Whether the volume's mount point still leads to the root folder that the
// listing found; the failure Is platform::fs::kErrVolumeNotMounted when the
// volume is gone from there.
Error CheckVolumeMounted(const Volume& volume);

// The warnings of volumes left out, each given once.
class ExclusionWarnings {
 public:
  // True the first time `key` is seen.
  bool First(const std::string& key);

 private:
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
};

// The queries the enumeration makes per mount, replaceable in tests.
class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;
  virtual std::optional<platform::fs::BlockDevice> BlockDeviceOf(const platform::fs::MountEntry& m);
  virtual Result<uint64_t> TotalBytes(const std::string& mount_point);
  virtual uint32_t DriveTypeOf(const platform::fs::BlockDevice& dev);
  virtual Result<std::string> FilesystemUuid(const std::string& device_path);
  virtual Result<std::string> MountedFilesystemUuid(const std::string& mount_point);
  virtual Result<platform::fs::VolumeRootId> RootOf(const std::string& mount_point);
  virtual Result<bool> IsBtrfsSubvolume(const std::string& path);
  virtual Result<std::string> BtrfsSubvolumeUuid(const std::string& path);
};

// The raw volumes of a mount table. A mount hidden under a later one at the
// same place is no volume (its mount point leads elsewhere). The identifier
// is the one the kernel gives for the mounted folder, else the one probed on
// the device; a volume of a supported file system without one (none, or
// zeros only) is left out. With `once` given, each exclusion warning is
// given only the first time.
std::vector<Win32_Volume> getVolumesLinux(const std::vector<platform::fs::MountEntry>& mounts, VolumeProbe& probe,
                                          ExclusionWarnings* once = nullptr);

}  // namespace strova::filesystem
