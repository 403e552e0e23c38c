/*
 * Tests the volume listing at three layers: the eligibility rule on raw records, the mount-table
 * walk of getVolumesLinux driven by a table-backed FakeProbe, and GetVolumes over injected sources
 * and over this machine's own mount table. Eligible() builds a record that passes every part of
 * the rule, and most tests change one or two of its fields to see which outcome each field
 * decides. The Linux tests feed mountinfo text through ParseMountInfo, so the probe's map keys
 * must match the table's source devices and its mount points, which carry no trailing slash.
 * LogCapture records what is logged while it lives, and the tests use it to check which exclusions
 * are warned about and how often.
 */
#include "filesystem/volumes.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace strova::filesystem {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// It has a mount path, a fixed drive, ext4 and no flags; BlockSize is left at its default of 4096,
// which later tests expect to see copied into Volume.
Win32_Volume Eligible() {
  Win32_Volume v;
  v.GUID = "0b5c3c1e-2f0e-4f3a-9d4e-1c2b3a4d5e6f";
  v.Name = "/dev/sda1";
  v.Mountpoint = "/";
  v.DriveType = DriveTypeFixed;
  v.FileSystem = "ext4";
  v.Capacity = 1000;
  return v;
}

// Each case starts from a fresh Eligible() and applies one change, so a failure points at that
// single field; the case name is streamed into the failure message.
TEST(EligibilityTest, Rule) {
  struct Case {
    const char* name;
    void (*change)(Win32_Volume&);
    bool eligible;
  } cases[] = {
      {"fixed ext4", [](Win32_Volume&) {}, true},
      {"NTFS in capitals", [](Win32_Volume& v) { v.FileSystem = "NTFS"; }, true},
      {"ntfs3", [](Win32_Volume& v) { v.FileSystem = "ntfs3"; }, true},
      {"Btrfs", [](Win32_Volume& v) { v.FileSystem = "Btrfs"; }, true},
      {"xfs", [](Win32_Volume& v) { v.FileSystem = "xfs"; }, true},
      {"ext2", [](Win32_Volume& v) { v.FileSystem = "ext2"; }, true},
      {"vfat", [](Win32_Volume& v) { v.FileSystem = "vfat"; }, false},
      {"refs", [](Win32_Volume& v) { v.FileSystem = "ReFS"; }, false},
      {"no mount path", [](Win32_Volume& v) { v.Mountpoint.clear(); }, false},
      {"removable", [](Win32_Volume& v) { v.DriveType = 2; }, false},
      {"network", [](Win32_Volume& v) { v.DriveType = 4; }, false},
      {"read-only", [](Win32_Volume& v) { v.Flags = FILE_READ_ONLY_VOLUME; }, false},
      {"other flags", [](Win32_Volume& v) { v.Flags = 0x1; }, true},
  };
  // The "other flags" case (Flags 0x1 staying eligible) shows that only the FILE_READ_ONLY_VOLUME
  // bit excludes a volume, not any non-zero flag word.
  for (const Case& c : cases) {
    Win32_Volume v = Eligible();
    c.change(v);
    EXPECT_EQ(IsEligibleVolume(v), c.eligible) << c.name;
  }
}

// b (vfat) drops out, so a and c land at indexes 0 and 1; a keeps "EXT4" in capitals even though
// the rule matched it without regard to case.
TEST(EligibilityTest, KeepsOrderAndFileSystemNameAndWritesJson) {
  Win32_Volume a = Eligible();
  a.FileSystem = "EXT4";
  Win32_Volume b = Eligible();
  b.FileSystem = "vfat";
  Win32_Volume c = Eligible();
  c.Mountpoint = "/home/";
  c.Name = "/dev/sda2";
  c.GUID = "g2";
  std::vector<Volume> got = EligibleVolumes({a, b, c});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Filesystem, "EXT4");
  EXPECT_EQ(got[0].Device, "/dev/sda1");
  EXPECT_EQ(got[0].BlockSize, 4096);
  EXPECT_EQ(got[1].Mountpoint, "/home/");
  // Only got[1] is serialized; its "ext4" comes from Eligible(), "total" from Capacity 1000 and
  // "block" from the default 4096, with keys in the order WriteJson documents.
  EXPECT_EQ(VolumesJson({got[1]}),
            "[{\"mountpoint\":\"/home/\",\"filesystem\":\"ext4\",\"device\":\"/dev/sda2\",\"guid\":\"g2\","
            "\"total\":1000,\"block\":4096}]");
}

// A cloned disk (or a snapshot mounted read-write) has its origin's
// identifier: only the first of the two is backed up, with a warning naming
// both.
TEST(EligibilityTest, SecondVolumeWithTheSameIdentifierIsLeftOut) {
  // The clone's GUID differs from a's only in letter case, so its exclusion shows that identifiers
  // are compared without regard to case; the warning must name both the kept and the dropped mount
  // point.
  testsupport::LogCapture logs;
  Win32_Volume a = Eligible();
  a.Mountpoint = "/data/";
  a.GUID = "0f1e2d3c-aaaa-bbbb-cccc-000000000001";
  Win32_Volume clone = a;
  clone.Mountpoint = "/mnt/clone/";
  clone.Name = "/dev/sdb1";
  clone.GUID = "0F1E2D3C-AAAA-BBBB-CCCC-000000000001";
  Win32_Volume other = Eligible();
  other.Mountpoint = "/home/";
  other.GUID = "g2";
  std::vector<Volume> got = EligibleVolumes({a, clone, other});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Mountpoint, "/data/");
  EXPECT_EQ(got[1].Mountpoint, "/home/");
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("/mnt/clone/"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("/data/"));
}

// A probe answering from tables; everything not listed fails.
class FakeProbe : public VolumeProbe {
 public:
  std::map<std::string, platform::fs::BlockDevice> devices;  // source -> device
  std::map<std::string, std::string> uuids;                  // device path -> uuid
  std::map<std::string, std::string> subvolumes;             // mount point -> subvolume uuid
  std::map<std::string, uint64_t> sizes;                     // mount point -> bytes
  std::map<std::string, uint32_t> drive_types;               // device path -> type
  std::map<std::string, std::string> mounted_uuids;          // mount point -> the kernel's uuid
  // Mount points absent from mount_ids get mount id 0 from RootOf; only the hidden-mount test
  // fills this table.
  std::map<std::string, uint64_t> mount_ids;                 // mount point -> mount its path leads to

  std::optional<platform::fs::BlockDevice> BlockDeviceOf(const platform::fs::MountEntry& m) override {
    auto it = devices.find(m.source);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  // A mount point missing from sizes fails as a denied statvfs would, which the walk reports as a
  // space-information exclusion (/nospace below).
  Result<uint64_t> TotalBytes(const std::string& mp) override {
    auto it = sizes.find(mp);
    if (it == sizes.end()) return Error::New("statvfs " + mp + ": Permission denied");
    return it->second;
  }
  // Devices not listed default to a fixed drive, so only the USB stick needs an entry.
  uint32_t DriveTypeOf(const platform::fs::BlockDevice& dev) override {
    auto it = drive_types.find(dev.path);
    return it == drive_types.end() ? DriveTypeFixed : it->second;
  }
  // An unlisted device fails to probe, as a device that cannot be opened would.
  Result<std::string> FilesystemUuid(const std::string& dev) override {
    auto it = uuids.find(dev);
    if (it == uuids.end()) return Error::New("probe " + dev + ": Permission denied");
    return it->second;
  }
  // An unlisted mount point yields an empty identifier rather than an error, which makes the walk
  // fall back to FilesystemUuid on the device.
  Result<std::string> MountedFilesystemUuid(const std::string& mp) override {
    auto it = mounted_uuids.find(mp);
    return it == mounted_uuids.end() ? std::string() : it->second;
  }
  // The identity's last part is the mount id the path leads to; the hidden-mount test uses it to
  // show which of two mounts at /srv the path reaches.
  Result<platform::fs::VolumeRootId> RootOf(const std::string& mp) override {
    auto it = mount_ids.find(mp);
    return platform::fs::VolumeRootId{1, mp.size(), it == mount_ids.end() ? 0 : it->second};
  }
  // Only paths in subvolumes count as subvolume roots, so /pool and /bound are not.
  Result<bool> IsBtrfsSubvolume(const std::string& path) override { return subvolumes.count(path) != 0; }
  Result<std::string> BtrfsSubvolumeUuid(const std::string& path) override {
    auto it = subvolumes.find(path);
    if (it == subvolumes.end()) return Error::New("not a subvolume");
    return it->second;
  }
};

TEST(LinuxVolumesTest, FromTheMountTable) {
  testsupport::LogCapture log;
  // Expected outcome: /proc has no block device and /var/www (a folder) and /mnt/again (a second
  // mount of the whole file system) repeat sda1, so all three are skipped without warnings; /bound
  // is a btrfs folder but not a subvolume root, so it is skipped as well; /broken has no
  // identifier and /nospace no size, so both are warned about.
  const char* table =
      "20 1 0:20 / /proc rw - proc proc rw\n"
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "22 21 8:1 /srv/www /var/www rw - ext4 /dev/sda1 rw\n"  // a folder bound elsewhere
      "23 21 8:1 / /mnt/again rw - ext4 /dev/sda1 rw\n"       // the same file system again
      "24 21 0:40 /@home /home rw - btrfs /dev/sda2 rw,subvol=/@home\n"
      "25 21 0:40 / /pool rw - btrfs /dev/sda2 rw\n"
      "26 21 0:40 /@home/user/dir /bound rw - btrfs /dev/sda2 rw\n"  // not a subvolume root
      "27 21 8:3 / /media/usb ro - vfat /dev/sdb1 rw\n"
      "28 21 8:4 / /broken rw - xfs /dev/sdc1 rw\n"
      "29 21 8:5 / /nospace rw - xfs /dev/sdc2 rw\n";
  FakeProbe probe;
  probe.devices = {{"/dev/sda1", {"/dev/sda1", 8, 1}}, {"/dev/sda2", {"/dev/sda2", 8, 2}},
                   {"/dev/sdb1", {"/dev/sdb1", 8, 16}}, {"/dev/sdc1", {"/dev/sdc1", 8, 33}},
                   {"/dev/sdc2", {"/dev/sdc2", 8, 34}}};
  probe.uuids = {{"/dev/sda1", "uuid-a1"}, {"/dev/sda2", "uuid-a2"}, {"/dev/sdb1", "B1B1-0000"},
                 {"/dev/sdc2", "uuid-c2"}};
  probe.subvolumes = {{"/home", "subvol-home"}};
  // /broken and /nospace have no size entry.
  probe.sizes = {{"/", 100}, {"/home", 200}, {"/pool", 300}, {"/media/usb", 400}};
  probe.drive_types = {{"/dev/sdb1", 2}};

  // No ExclusionWarnings is passed, so every exclusion is warned about.
  std::vector<Win32_Volume> got = getVolumesLinux(platform::fs::ParseMountInfo(table), probe);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Mountpoint, "/");
  EXPECT_EQ(got[0].GUID, "uuid-a1");
  EXPECT_EQ(got[0].Name, "/dev/sda1");
  EXPECT_EQ(got[0].Capacity, 100u);
  EXPECT_EQ(got[0].DriveType, DriveTypeFixed);
  // The mount point gains its trailing "/", and the btrfs subvolume takes the subvolume's UUID
  // rather than sda2's, which /pool keeps.
  EXPECT_EQ(got[1].Mountpoint, "/home/");
  EXPECT_EQ(got[1].GUID, "subvol-home");
  EXPECT_EQ(got[1].FileSystem, "btrfs");
  EXPECT_EQ(got[2].Mountpoint, "/pool/");
  EXPECT_EQ(got[2].GUID, "uuid-a2");
  EXPECT_EQ(got[3].Mountpoint, "/media/usb/");
  EXPECT_EQ(got[3].DriveType, 2u);
  // The per-mount option "ro" (before the "-"), not the superblock's "rw", sets the read-only
  // flag; the raw list still includes this volume.
  EXPECT_EQ(got[3].Flags, FILE_READ_ONLY_VOLUME);

  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Failed to get volume information, volume will be excluded"));
  EXPECT_THAT(text, HasSubstr("name=/dev/sdc1"));
  EXPECT_THAT(text, HasSubstr("Failed to get volume space information, volume will be excluded"));
  EXPECT_THAT(text, HasSubstr("name=/dev/sdc2"));
  // Mounts skipped as non-volumes produce no warning at all.
  EXPECT_THAT(text, Not(HasSubstr("/proc")));
  EXPECT_THAT(text, Not(HasSubstr("/var/www")));

  // The USB volume fails the rule (removable and read-only), leaving /, /home and /pool in
  // mount-table order.
  std::vector<Volume> eligible = EligibleVolumes(got);
  ASSERT_EQ(eligible.size(), 3u);
  EXPECT_EQ(eligible[2].Mountpoint, "/pool/");
}

// A container or a virtual machine that does not let the device be opened:
// the identifier comes from the mounted folder. A file system without a
// usable identifier is left out, with one warning however often the volumes
// are listed.
TEST(LinuxVolumesTest, IdentifierFromTheMountedFolderAndUnusableOnesWarnedOnce) {
  // /: the kernel gives the identifier although the device cannot be probed; /data has no mounted
  // identifier, so the device probe gives uuid-b; /blank has only zeros and /closed has none, so
  // both are left out.
  const char* table =
      "21 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "22 21 254:16 / /data rw - xfs /dev/vdb rw\n"
      "23 21 254:32 / /blank rw - ext4 /dev/vdc rw\n"
      "24 21 254:48 / /closed rw - ext4 /dev/vdd rw\n";
  FakeProbe probe;
  probe.devices = {{"/dev/vda", {"/dev/vda", 254, 0}}, {"/dev/vdb", {"/dev/vdb", 254, 16}},
                   {"/dev/vdc", {"/dev/vdc", 254, 32}}, {"/dev/vdd", {"/dev/vdd", 254, 48}}};
  probe.mounted_uuids = {{"/", "5e3c8f2a-1b2c-4d5e-8f90-a1b2c3d4e5f6"},
                         {"/blank", "00000000-0000-0000-0000-000000000000"}};
  probe.uuids = {{"/dev/vdb", "uuid-b"}};  // the others cannot be probed
  probe.sizes = {{"/", 100}, {"/data", 200}, {"/blank", 300}, {"/closed", 400}};
  // Shared across the three listings, so the exclusions are remembered from one listing to the
  // next.
  ExclusionWarnings once;
  for (int listing = 0; listing < 3; ++listing) {
    SCOPED_TRACE(listing);
    // A capture per listing, so each listing's records are counted alone.
    testsupport::LogCapture log;
    std::vector<Win32_Volume> got = getVolumesLinux(platform::fs::ParseMountInfo(table), probe, &once);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Mountpoint, "/");
    EXPECT_EQ(got[0].GUID, "5e3c8f2a-1b2c-4d5e-8f90-a1b2c3d4e5f6");
    EXPECT_EQ(got[1].Mountpoint, "/data/");
    EXPECT_EQ(got[1].GUID, "uuid-b");
    auto records = log.Records();
    // Later listings return the same volumes but log nothing: both exclusions were already warned
    // about.
    if (listing > 0) {
      EXPECT_TRUE(records.empty()) << log.Text();
      continue;
    }
    ASSERT_EQ(records.size(), 2u) << log.Text();
    EXPECT_THAT(log.Text(), HasSubstr("name=/dev/vdc"));
    EXPECT_THAT(log.Text(), HasSubstr("name=/dev/vdd"));
  }
}

// A mount hidden under a later mount at the same place is no volume: its
// mount point leads to the later one.
TEST(LinuxVolumesTest, MountHiddenUnderAnotherIsLeftOut) {
  // Both sdb1 and sdc1 are mounted at /srv; mount_ids says /srv leads to mount 31 (sdc1), so mount
  // 30 is hidden and left out.
  const char* table =
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 21 8:17 / /srv rw - ext4 /dev/sdb1 rw\n"
      "31 21 8:33 / /srv rw - xfs /dev/sdc1 rw\n";
  FakeProbe probe;
  probe.devices = {{"/dev/sda1", {"/dev/sda1", 8, 1}}, {"/dev/sdb1", {"/dev/sdb1", 8, 17}},
                   {"/dev/sdc1", {"/dev/sdc1", 8, 33}}};
  probe.uuids = {{"/dev/sda1", "uuid-a"}, {"/dev/sdb1", "uuid-b"}, {"/dev/sdc1", "uuid-c"}};
  probe.sizes = {{"/", 100}, {"/srv", 200}};
  probe.mount_ids = {{"/", 21}, {"/srv", 31}};
  std::vector<Win32_Volume> got = getVolumesLinux(platform::fs::ParseMountInfo(table), probe);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Mountpoint, "/srv/");
  EXPECT_EQ(got[1].GUID, "uuid-c");
  // The root identity recorded for the volume is the one RootOf gave for its mount point.
  EXPECT_EQ(got[1].root.mount_id, 31u);
}

// The listing records each volume's root folder; a folder put in its place
// later (as the one under a volume is, once the volume is unmounted) is not
// the volume.
TEST(GetVolumesTest, RecordsTheRootFolderAndNoticesAnotherInItsPlace) {
  // The source leaves root unknown, so GetVolumes reads it by opening the real temporary folder.
  testsupport::TempDir tmp("strova-vol");
  const std::string mount = tmp.path() + "/vol";
  std::filesystem::create_directory(mount);
  auto [vols, err] = GetVolumes([&]() -> Result<std::vector<Win32_Volume>> {
    Win32_Volume v = Eligible();
    v.Mountpoint = mount + "/";
    return std::vector<Win32_Volume>{v};
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_TRUE(vols[0].root.Known());
  EXPECT_FALSE(CheckVolumeMounted(vols[0]));

  // A new folder at the same path has a different identity, like the folder left under an
  // unmounted volume; a missing path is reported the same way.
  std::filesystem::rename(mount, tmp.path() + "/moved");
  std::filesystem::create_directory(mount);
  EXPECT_TRUE(Is(CheckVolumeMounted(vols[0]), platform::fs::kErrVolumeNotMounted));
  std::filesystem::remove(mount);
  EXPECT_TRUE(Is(CheckVolumeMounted(vols[0]), platform::fs::kErrVolumeNotMounted));
}

// The source lists a removable volume first; only the fixed one over the temporary folder comes
// back.
TEST(GetVolumesTest, InjectedSourceWithTemporaryFolders) {
  testsupport::TempDir tmp("strova-vol");
  const std::string& dir = tmp.path();
  auto [vols, err] = GetVolumes([&]() -> Result<std::vector<Win32_Volume>> {
    Win32_Volume v = Eligible();
    v.Mountpoint = dir + "/";
    Win32_Volume usb = Eligible();
    usb.DriveType = 2;
    return std::vector<Win32_Volume>{usb, v};
  });
  ASSERT_FALSE(err);
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].Mountpoint, dir + "/");

  // The source's error text comes back unchanged, and an empty VolumeSource also gives an error.
  auto [none, ferr] = GetVolumes([] { return Result<std::vector<Win32_Volume>>(Error::New("enumeration failed")); });
  EXPECT_EQ(ferr.Text(), "enumeration failed");
  EXPECT_FALSE(GetVolumes(VolumeSource()).Ok());
}

// Holds for whatever this machine mounts, and also passes when no volume is eligible.
TEST(GetVolumesTest, EnumeratesThisMachine) {
  auto [vols, err] = GetVolumes(MountTableSource());
  ASSERT_FALSE(err) << err.Text();
  for (const Volume& v : vols) {
    EXPECT_EQ(v.Mountpoint.back(), '/');
    EXPECT_FALSE(v.GUID.empty()) << v.Mountpoint;
    EXPECT_GT(v.TotalSize, 0u);
  }
}

}  // namespace
}  // namespace strova::filesystem
