/*
 * Checks that TempDir creates its folder with mode 0700. Also checks that removal gets through
 * folders left read-only or unsearchable, without following a symlink out of the folder.
 */
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace strova::testsupport {
namespace {
namespace fs = std::filesystem;

TEST(TempDirTest, RemovesReadOnlyContentsButNotWhatLinksPointTo) {
  TempDir outside("strova-tempdir-outside");
  WriteFile(outside / "kept", "x");
  std::string path;
  {
    TempDir dir("strova-tempdir");
    path = dir.path();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(dir / "a/b");
    WriteFile(dir / "a/b/file", "x");
    fs::create_directory_symlink(outside.path(), dir / "link");
    ASSERT_EQ(::chmod((dir / "a/b").c_str(), 0500), 0);
    // With a at mode 0 and a/b at 0500, plain removal could neither list a nor delete a/b/file.
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0), 0);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(outside / "kept"));
}

}  // namespace
}  // namespace strova::testsupport
