#include "filesystem/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strova::filesystem {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CleanPathTest, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"},       {"a/./b", "a/b"},
      {"/a/../..", "/"},  {"/../../etc", "/etc"}, {"a/../../b", "../b"},   {"../..", "../.."},
      {"/a/b/..", "/a"},  {"./", "."},          {"/mnt/vol/", "/mnt/vol"}, {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(VolumePathTest, StaysInsideTheVolume) {
  const std::pair<const char*, const char*> rel[] = {
      {"\\", ""},
      {"\\Users\\x", "Users/x"},
      {"\\..\\..\\etc", "etc"},
      {"\\a\\..\\..\\b", "b"},
      {"\\a\\.\\b\\", "a/b"},
      {"relative", "relative"},
  };
  for (const auto& [in, want] : rel) EXPECT_EQ(VolumeRelativeToRelative(in), want) << in;

  EXPECT_EQ(JoinVolumePath("/mnt/vol/", "\\"), "/mnt/vol/");
  EXPECT_EQ(JoinVolumePath("/mnt/vol/", "\\Windows"), "/mnt/vol/Windows");
  EXPECT_EQ(JoinVolumePath("/mnt/vol/", "\\..\\..\\etc\\passwd"), "/mnt/vol/etc/passwd");
  EXPECT_EQ(JoinVolumePath("/", "\\etc"), "/etc");
  EXPECT_EQ(JoinVolumePath("/mnt/vol/", "\\.."), "/mnt/vol");
}

TEST(ComparablePathTest, LowerCasesEveryCharacter) {
  EXPECT_EQ(GetComparablePath("C:\\Users\\PUBLIC"), "c:\\users\\public");
  EXPECT_EQ(GetComparablePath("\\ÄÖÜ\\Straße\\ΣΑΣ"), "\\äöü\\straße\\σασ");
  EXPECT_EQ(GetComparablePath("bad\xff"), "bad\xef\xbf\xbd");
}

TEST(RelativePathsTest, DriveRoot) {
  EXPECT_THAT(GetRelativePaths("C:\\", {"C:/Users/Public", "c:\\USERS\\x", "C:\\", "*\\Temp", "D:\\Data"}),
              ElementsAre("\\users\\public", "\\users\\x", "\\", "\\temp"));
}

TEST(RelativePathsTest, LinuxMountPoints) {
  EXPECT_THAT(GetRelativePaths("/mnt/Data/", {"/mnt/data/Users", "/mnt/data/", "/mnt/data", "/other/x",
                                              "*/var/tmp", "/mnt/database/x"}),
              ElementsAre("\\users", "\\", "\\", "\\var\\tmp"));
  // Only the leading mount point is replaced.
  EXPECT_THAT(GetRelativePaths("/data/", {"/data/x/data/y"}), ElementsAre("\\x\\data\\y"));
  EXPECT_THAT(GetRelativePaths("/", {"/etc/X", "/"}), ElementsAre("\\etc\\x", "\\"));
  EXPECT_THAT(GetRelativePaths("/mnt/data/", {}), IsEmpty());
}

TEST(EscapeVolumeNameTest, OneFolderName) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\", "C"},
      {"C:\\mnt\\data\\", "C_mnt_data"},
      {"\\\\?\\Volume{0a1b}\\", "Volume{0a1b}"},
      {"\\\\.\\C:", "C"},
      {"\\\\server\\share", "server_share"},
      {"plain", "plain"},
      {"a<b>c|d?e*f\"g", "abcdefg"},
      {"/mnt/data/", "_mnt_data"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeVolumeName(in), want) << in;
}

}  // namespace
}  // namespace strova::filesystem
