/*
 * Checks that each listed folder becomes a volume sized like its file system, and that a folder
 * that cannot be queried is dropped with one warning.
 */
#include "cmd/agent/dev_volumes.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace strova::cmd {
namespace {

// The total size as statvfs reports it, block count times fragment size, for comparison with
// Capacity.
uint64_t FileSystemSize(const std::string& path) {
  struct statvfs vfs {};
  EXPECT_EQ(::statvfs(path.c_str(), &vfs), 0);
  return static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
}

TEST(FolderVolumesTest, EachFolderCarriesTheSizeOfItsFileSystem) {
  testsupport::TempDir dir{"strova-dev-volumes"};
  const std::string a = dir.path();
  // "a/" loses its slash, the empty piece between the colons is skipped, and "/" is kept as it is,
  // giving two volumes in list order.
  std::vector<filesystem::Win32_Volume> volumes = FolderVolumes(a + "/::/");
  ASSERT_EQ(volumes.size(), 2u);
  const std::string paths[] = {a, "/"};
  for (size_t i = 0; i < volumes.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(volumes[i].Name, paths[i]);
    EXPECT_EQ(volumes[i].Mountpoint, paths[i] == "/" ? "/" : paths[i] + "/");
    EXPECT_GT(volumes[i].Capacity, 0u);
    EXPECT_EQ(volumes[i].Capacity, FileSystemSize(paths[i]));
    EXPECT_EQ(volumes[i].DriveType, filesystem::DriveTypeFixed);
  }
  EXPECT_NE(volumes[0].GUID, volumes[1].GUID);
}

TEST(FolderVolumesTest, AFolderThatIsMissingIsLeftOutWithAWarning) {
  testsupport::TempDir dir{"strova-dev-volumes"};
  testsupport::LogCapture logs;
  std::vector<filesystem::Win32_Volume> volumes = FolderVolumes(dir.path() + "/missing:" + dir.path());
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].Name, dir.path());
  auto records = logs.Records();
  // The warning is the only record logged for the missing folder.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "Failed to get volume space information, volume will be excluded");
}

}  // namespace
}  // namespace strova::cmd
