#include "platform/fs/volume_info.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace strova::platform::fs {
namespace {

VolumeRootId RootOf(const std::string& path) {
  auto [fd, err] = OpenVolumeRoot(path, {});
  EXPECT_FALSE(err) << err.Text();
  if (err) return {};
  auto [id, ierr] = VolumeRootIdOf(fd.Get(), path);
  EXPECT_FALSE(ierr) << ierr.Text();
  return id;
}

// After an unmount the mount point is the folder under it: another folder,
// in another mount, which must not be taken for the volume.
TEST(VolumeRootTest, TheFolderLeftByAnUnmountIsNotTheVolume) {
  testsupport::TempDir dir{"strova-volroot"};
  const std::string mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  const VolumeRootId under = RootOf(mnt);
  if (::mount("strova-test", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  const VolumeRootId volume = RootOf(mnt);
  EXPECT_TRUE(volume.Known());
  EXPECT_NE(volume, under);
  EXPECT_FALSE(OpenVolumeRoot(mnt, volume).err);
  EXPECT_TRUE(Is(OpenVolumeRoot(mnt, under).err, kErrVolumeNotMounted));

  ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
  Error err = OpenVolumeRoot(mnt, volume).err;
  EXPECT_TRUE(Is(err, kErrVolumeNotMounted)) << err.Text();
  EXPECT_FALSE(OpenVolumeRoot(mnt, under).err);
  // An unknown root takes whatever is there.
  EXPECT_FALSE(OpenVolumeRoot(mnt, {}).err);
}

TEST(VolumeRootTest, AMissingMountPointIsNotMounted) {
  testsupport::TempDir dir{"strova-volroot"};
  EXPECT_TRUE(Is(OpenVolumeRoot(dir / "none", {}).err, kErrVolumeNotMounted));
  EXPECT_TRUE(Is(OpenVolumeRoot(dir / "none", RootOf(dir.path())).err, kErrVolumeNotMounted));
}

// The kernel's copy of the file-system identifier, where it keeps one,
// has the form of the probed one.
TEST(MountedFilesystemUuidTest, EmptyOrAUuidText) {
  auto [uuid, err] = MountedFilesystemUuid("/");
  ASSERT_FALSE(err) << err.Text();
  if (uuid.empty()) GTEST_SKIP() << "this kernel keeps no identifier for /";
  ASSERT_EQ(uuid.size(), 36u);
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(uuid[i], '-') << uuid;
}

}  // namespace
}  // namespace strova::platform::fs
