/*
 * Builds the list of volumes to back up from the system mount table. getVolumesLinux keeps one
 * entry per device and mounted root (whole file systems and btrfs subvolumes), reading each one's
 * identifier, root folder and capacity through a VolumeProbe. Excluded mounts are logged at most
 * once per message, name and mount point when an ExclusionWarnings is given, and MountTableSource
 * shares one across its scans. GetVolumes then keeps the eligible entries, drops repeated
 * identifiers and fills in any root not yet known. VolumesJson writes the result as a JSON array.
 */
#include "filesystem/volumes.h"

#include <map>
#include <set>
#include <tuple>

#include "core/text.h"
#include "log/log.h"

namespace strova::filesystem {
namespace {

// The match ignores case: "EXT4" is accepted, "vfat" is not.
bool IsSupportedFilesystem(const std::string& name) {
  static const char* const kNames[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "ntfs", "ntfs3"};
  std::string lower = AsciiLower(name);
  for (const char* n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

// The key joins message, name and mount point with NUL separators, so ("ab","c") and ("a","bc")
// cannot collide. Without `once`, every call logs.
void Excluded(std::string_view msg, const std::string& name, const Error& err, ExclusionWarnings* once,
              const std::string& mount_point) {
  if (once != nullptr && !once->First(std::string(msg) + '\0' + name + '\0' + mount_point)) return;
  log::Warn(msg, "name", name, "error", err);
}

// No identifier, or one of zeros only (a file system made without one): the
// service keys a volume's backups by it, so it cannot tell such volumes
// apart.
bool UsableIdentifier(const std::string& uuid) {
  // Returns true at the first character other than '0' or '-': "" and "0000-0000" give false,
  // "1a2b" gives true.
  for (char c : uuid) {
    if (c != '0' && c != '-') return true;
  }
  return false;
}

}  // namespace

bool ExclusionWarnings::First(const std::string& key) {
  // The lock lets several callers share one set of seen keys.
  std::lock_guard<std::mutex> lock(mu_);
  // insert reports true only the first time a key is added, so a repeat gives false and is not
  // logged again.
  return seen_.insert(key).second;
}

VolumeSource MountTableSource() {
  // Created once per source and captured, so the set outlives each call and suppresses repeated
  // warnings across scans.
  auto once = std::make_shared<ExclusionWarnings>();
  return [once]() -> Result<std::vector<Win32_Volume>> {
    auto [mounts, err] = platform::fs::ReadMountInfo();
    if (err) return err;
    VolumeProbe probe;
    return getVolumesLinux(mounts, probe, once.get());
  };
}

void Volume::WriteJson(sinkkit::JsonWriter& w) const {
  w.BeginObject();
  w.Key("mountpoint");
  w.String(Mountpoint);
  w.Key("filesystem");
  w.String(Filesystem);
  w.Key("device");
  w.String(Device);
  w.Key("guid");
  w.String(GUID);
  w.Key("total");
  w.Uint(TotalSize);
  w.Key("block");
  w.Int(BlockSize);
  w.EndObject();
}

std::string VolumesJson(const std::vector<Volume>& volumes) {
  sinkkit::JsonWriter w;
  w.BeginArray();
  for (const Volume& v : volumes) v.WriteJson(w);
  w.EndArray();
  return w.Take();
}

// A volume must have a mount point, be a fixed drive, be writable and carry a supported file
// system.
bool IsEligibleVolume(const Win32_Volume& v) {
  return !v.Mountpoint.empty() && v.DriveType == DriveTypeFixed && (v.Flags & FILE_READ_ONLY_VOLUME) == 0 &&
         IsSupportedFilesystem(v.FileSystem);
}

std::vector<Volume> EligibleVolumes(const std::vector<Win32_Volume>& all) {
  std::vector<Volume> out;
  // A cloned disk or a snapshot mounted read-write carries its origin's
  // file-system UUID; the service keys trees by it and would mix the two.
  std::map<std::string, std::string> seen;  // identifier -> mount point
  for (const Win32_Volume& v : all) {
    if (!IsEligibleVolume(v)) continue;
    // Identifiers are compared in lower case, so "ABCD" and "abcd" count as one. The first volume
    // keeps the identifier; later ones are skipped with a warning that names the kept mount point.
    auto [it, fresh] = seen.emplace(AsciiLower(v.GUID), v.Mountpoint);
    if (!fresh) {
      log::Warn("Skipping volume with the identifier of another volume", "guid", v.GUID, "mountpoint",
                v.Mountpoint, "kept", it->second);
      continue;
    }
    out.push_back(Volume{v.Mountpoint, v.FileSystem, v.Name, v.GUID, v.Capacity, v.BlockSize, v.root});
  }
  return out;
}

Result<std::vector<Volume>> GetVolumes(const VolumeSource& source) {
  // An empty source gives an error instead of the exception calling an empty std::function would
  // throw.
  if (!source) return Error::New("no volume source");
  auto [all, err] = source();
  if (err) return err;
  std::vector<Volume> eligible = EligibleVolumes(all);
  std::vector<Volume> out;
  out.reserve(eligible.size());
  for (Volume& v : eligible) {
    // A root not found during the scan is opened and identified now. A failure drops only this
    // volume, with a warning, not the whole call.
    if (!v.root.Known()) {
      auto [root, rerr] = platform::fs::OpenVolumeRoot(v.Mountpoint, {});
      if (!rerr) {
        auto [id, ierr] = platform::fs::VolumeRootIdOf(root.Get(), v.Mountpoint);
        // The id lookup's error replaces rerr, so its failure takes the same exclusion path.
        rerr = ierr;
        v.root = id;
      }
      if (rerr) {
        log::Warn("Failed to get volume information, volume will be excluded", "name", v.Device, "error", rerr);
        continue;
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

Error CheckVolumeMounted(const Volume& volume) {
  // Only the error is kept: the opened root is discarded, and the call checks that the mount point
  // still opens against the recorded root.
  return platform::fs::OpenVolumeRoot(volume.Mountpoint, volume.root).err;
}

// Each probe method forwards to platform::fs; getVolumesLinux reaches the system only through the
// probe.
std::optional<platform::fs::BlockDevice> VolumeProbe::BlockDeviceOf(const platform::fs::MountEntry& m) {
  return platform::fs::BlockDeviceOf(m);
}
Result<uint64_t> VolumeProbe::TotalBytes(const std::string& mount_point) {
  return platform::fs::TotalBytes(mount_point);
}
uint32_t VolumeProbe::DriveTypeOf(const platform::fs::BlockDevice& dev) { return platform::fs::DriveTypeOf(dev); }
Result<std::string> VolumeProbe::FilesystemUuid(const std::string& device_path) {
  return platform::fs::FilesystemUuid(device_path);
}
Result<std::string> VolumeProbe::MountedFilesystemUuid(const std::string& mount_point) {
  return platform::fs::MountedFilesystemUuid(mount_point);
}
Result<platform::fs::VolumeRootId> VolumeProbe::RootOf(const std::string& mount_point) {
  auto [fd, err] = platform::fs::OpenVolumeRoot(mount_point, {});
  if (err) return err;
  return platform::fs::VolumeRootIdOf(fd.Get(), mount_point);
}
Result<bool> VolumeProbe::IsBtrfsSubvolume(const std::string& path) { return platform::fs::IsBtrfsSubvolume(path); }
Result<std::string> VolumeProbe::BtrfsSubvolumeUuid(const std::string& path) {
  return platform::fs::BtrfsSubvolumeUuid(path);
}

std::vector<Win32_Volume> getVolumesLinux(const std::vector<platform::fs::MountEntry>& mounts, VolumeProbe& probe,
                                          ExclusionWarnings* once) {
  std::vector<Win32_Volume> out;
  // The key is (major, minor, root): a device mounted twice at the same root counts once, while
  // btrfs subvolumes of one device, mounted with different roots, stay separate.
  std::set<std::tuple<uint32_t, uint32_t, std::string>> seen;
  for (const platform::fs::MountEntry& m : mounts) {
    std::optional<platform::fs::BlockDevice> dev = probe.BlockDeviceOf(m);
    if (!dev) continue;  // not a volume
    if (!seen.emplace(m.major, m.minor, m.root).second) continue;  // mounted again
    const std::string& name = m.source;
    const bool btrfs = AsciiLower(m.fs_type) == "btrfs";
    const bool whole = m.root == "/";

    // A folder of a file system mounted elsewhere is part of that volume;
    // only a btrfs subvolume is a tree of its own.
    if (!whole) {
      // A folder of a non-btrfs file system mounted elsewhere is skipped without a warning; on
      // btrfs only a subvolume counts.
      if (!btrfs) continue;
      auto [sub, err] = probe.IsBtrfsSubvolume(m.mount_point);
      if (err) {
        Excluded("Failed to get volume information, volume will be excluded", name, err, once, m.mount_point);
        continue;
      }
      if (!sub) continue;
    }

    // The folder the mount point leads to now; under a mount hidden by a
    // later one at the same place it is the later mount's.
    auto [root, rerr] = probe.RootOf(m.mount_point);
    if (rerr) {
      Excluded("Failed to get volume information, volume will be excluded", name, rerr, once, m.mount_point);
      continue;
    }
    // A zero mount id means unknown, so ids are compared only when both are known. A mismatch
    // means a later mount hides this one, and that later entry is reported in its own turn.
    if (root.mount_id != 0 && m.mount_id != 0 && root.mount_id != m.mount_id) continue;

    Win32_Volume v;
    v.Name = m.source;
    v.FileSystem = m.fs_type;
    v.Flags = m.ReadOnly() ? FILE_READ_ONLY_VOLUME : 0;
    v.root = root;
    if (!whole) {
      // A subvolume takes its own UUID, so subvolumes of one btrfs file system get different
      // identifiers.
      auto [uuid, err] = probe.BtrfsSubvolumeUuid(m.mount_point);
      if (err) {
        Excluded("Failed to get volume information, volume will be excluded", name, err, once, m.mount_point);
        continue;
      }
      v.GUID = uuid;
    }
    if (v.GUID.empty()) {
      // The kernel's copy first: the device itself may be closed to us.
      auto [mounted, merr] = probe.MountedFilesystemUuid(m.mount_point);
      // An error or an empty answer from the kernel falls through to reading the device.
      if (!merr && !mounted.empty()) v.GUID = mounted;
    }
    if (v.GUID.empty()) {
      auto [uuid, err] = probe.FilesystemUuid(dev->path);
      if (err) {
        Excluded("Failed to get volume information, volume will be excluded", name, err, once, m.mount_point);
        continue;
      }
      v.GUID = uuid;
    }
    // Only supported file systems are checked here; the rest are dropped later by
    // IsEligibleVolume.
    if (IsSupportedFilesystem(v.FileSystem) && !UsableIdentifier(v.GUID)) {
      Excluded("Failed to get volume information, volume will be excluded", name,
               Error::New("the file system has no identifier (\"" + v.GUID + "\")"), once, m.mount_point);
      continue;
    }

    auto [total, terr] = probe.TotalBytes(m.mount_point);
    if (terr) {
      Excluded("Failed to get volume space information, volume will be excluded", name, terr, once,
               m.mount_point);
      continue;
    }
    v.Capacity = total;
    v.Mountpoint = m.mount_point;
    // The mount point always ends in '/': "/home" becomes "/home/", and an empty one becomes "/".
    if (v.Mountpoint.empty() || v.Mountpoint.back() != '/') v.Mountpoint.push_back('/');
    v.DriveType = probe.DriveTypeOf(*dev);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace strova::filesystem
