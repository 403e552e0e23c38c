/*
 * Tests the path helpers against tables of inputs and expected outputs. The areas covered are
 * lexical cleaning, keeping volume-relative paths inside the volume, and checking the one-pass
 * join against the cleaned concatenation it replaces. The rest cover lower-casing, choosing policy
 * paths per mount point, escaping volume names, and the recorded folder forms that backup writes
 * and restore checks. Table cases stream their input on failure, so every failing case is
 * reported, and no test shares state with another.
 */
#include "filesystem/paths.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strova::filesystem {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A rooted path stops at "/" ("/../../etc" gives "/etc"), while an unrooted one keeps its leading
// ".." ("a/../../b" gives "../b").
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
  // "relative", without a leading "\", is still placed below the volume root.
  for (const auto& [in, want] : rel) EXPECT_EQ(VolumeRelativeToRelative(in), want) << in;

  // The exact root "\" returns the mount point verbatim, trailing "/" included, while "\.." (the
  // last case) cleans to the root and so loses it.
  EXPECT_EQ(JoinVolumePath("/mnt/vol/", "\\"), "/mnt/vol/");
  EXPECT_EQ(JoinVolumePath("/mnt/vol/", "\\Windows"), "/mnt/vol/Windows");
  EXPECT_EQ(JoinVolumePath("/mnt/vol/", "\\..\\..\\etc\\passwd"), "/mnt/vol/etc/passwd");
  EXPECT_EQ(JoinVolumePath("/", "\\etc"), "/etc");
  EXPECT_EQ(JoinVolumePath("/mnt/vol/", "\\.."), "/mnt/vol");
}

// The join is built in one pass, without the temporaries of the cleaned
// concatenation it stands for: the two agree on every mount point and path,
// also when appended behind text already in the string.
TEST(VolumePathTest, OnePassJoinAgreesWithTheCleanedConcatenation) {
  const char* const mounts[] = {"/mnt/vol/", "/mnt/vol", "/", "//mnt//x/../vol/", "", ".", "..", "rel/dir"};
  const char* const paths[] = {"\\",       "\\a",          "\\a\\b\\c.txt", "\\a\\..\\..\\b", "\\..",
                               "\\.\\a\\", "a\\\\b",        "\\a/b\\..",     "\\ab\\..\\c",  "\\a\\b\\..\\..\\.."};
  for (const char* m : mounts) {
    for (const char* p : paths) {
      std::string slashed = p;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      // The reference form maps "\" to "/" before cleaning, so "\a/b\.." counts both kinds as
      // separators; "\a\..\..\b" becomes "/a/../../b", cleans to "/b", and gives "b".
      const std::string rel = CleanPath("/" + slashed).substr(1);
      const std::string mount = m;
      // This mirrors the join's three cases: a volume path of exactly "\" keeps the mount, an
      // empty relative path such as from "\.." gives the cleaned mount, and anything else gives
      // the cleaned concatenation.
      const std::string want = std::string_view(p) == "\\" ? mount
                               : rel.empty()               ? CleanPath(mount)
                                                           : CleanPath(mount + "/" + rel);
      EXPECT_EQ(JoinVolumePath(mount, p), want) << m << " " << p;
      EXPECT_EQ(VolumeRelativeToRelative(p), rel) << p;
      // The "kept/" prefix shows that appending leaves earlier text alone and cleans only the
      // appended part.
      std::string appended = "kept/";
      AppendVolumeRelative(appended, p);
      EXPECT_EQ(appended, "kept/" + rel) << p;
      // VolumeJoinBase is only promised for a non-empty relative path, because an empty one yields
      // the mount without its trailing "/".
      if (!rel.empty()) {
        EXPECT_EQ(VolumeJoinBase(mount) + rel, want) << m << " " << p;
      }
    }
  }
}

TEST(ComparablePathTest, LowerCasesEveryCharacter) {
  EXPECT_EQ(GetComparablePath("C:\\Users\\PUBLIC"), "c:\\users\\public");
  EXPECT_EQ(GetComparablePath("\\ÄÖÜ\\Straße\\ΣΑΣ"), "\\äöü\\straße\\σασ");
  // The byte 0xFF is not valid UTF-8 and comes out as the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(GetComparablePath("bad\xff"), "bad\xef\xbf\xbd");
}

TEST(RelativePathsTest, DriveRoot) {
  // Matching ignores case and treats "/" as "\"; "D:\Data" is on another volume and is dropped.
  EXPECT_THAT(GetRelativePaths("C:\\", {"C:/Users/Public", "c:\\USERS\\x", "C:\\", "*\\Temp", "D:\\Data"}),
              ElementsAre("\\users\\public", "\\users\\x", "\\", "\\temp"));
}

TEST(RelativePathsTest, LinuxMountPoints) {
  // "/mnt/database/x" shares the text "/mnt/data" but not the mount point with its separator, so
  // it is dropped.
  EXPECT_THAT(GetRelativePaths("/mnt/Data/", {"/mnt/data/Users", "/mnt/data/", "/mnt/data", "/other/x",
                                              "*/var/tmp", "/mnt/database/x"}),
              ElementsAre("\\users", "\\", "\\", "\\var\\tmp"));
  // Only the leading mount point is replaced.
  EXPECT_THAT(GetRelativePaths("/data/", {"/data/x/data/y"}), ElementsAre("\\x\\data\\y"));
  // With "/" as the mount point, every absolute path applies.
  EXPECT_THAT(GetRelativePaths("/", {"/etc/X", "/"}), ElementsAre("\\etc\\x", "\\"));
  EXPECT_THAT(GetRelativePaths("/mnt/data/", {}), IsEmpty());
}

TEST(EscapeVolumeNameTest, OneFolderName) {
  // Device and UNC prefixes are removed, but a leading "/" survives as "_".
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

TEST(RecordedPathTest, FolderOfABackedUpEntry) {
  struct Case {
    const char* mount;
    const char* path;
    const char* want;
  } cases[] = {
      {"/srv/data/", "\\docs\\a.txt", "/srv/data/docs"},
      {"/srv/data/", "\\a.txt", "/srv/data"},
      {"/srv/data", "\\x\\y\\z", "/srv/data/x/y"},
      {"/", "\\a.txt", "/"},
      {"/", "\\etc\\passwd", "/etc"},
      {"/srv//data/", "\\", "/srv/data"},
      {"/srv/data/", "\\..\\..\\etc\\x", "/srv/data/etc"},
  };
  // One string kept across entries, as the request builder keeps a
  // message's field: nothing of the previous path stays in it.
  std::string kept = "/previous/and/longer/than/any/of/these";
  for (const Case& c : cases) {
    EXPECT_EQ(RecordedFolderPath(c.mount, c.path), c.want) << c.mount << " " << c.path;
    // Each folder path that backup records must pass restore's own check.
    EXPECT_TRUE(IsRecordedPath(RecordedFolderPath(c.mount, c.path)));
    // A fresh helper per case, writing over a longer string, shows that Into replaces the whole
    // contents.
    RecordedFolderPaths(c.mount).Into(kept, c.path);
    EXPECT_EQ(kept, c.want) << c.mount << " " << c.path;
  }
}

TEST(RecordedPathTest, NamesAndPathsFromTheService) {
  for (const char* good : {"a", "a.txt", "..a", "a..", " ", "\\"}) EXPECT_TRUE(IsEntryName(good)) << good;
  // The NUL case needs an explicit length, since a plain char pointer would end at the NUL.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsEntryName(bad)) << bad;
  }
  for (const char* good : {"/", "/srv/data", "/srv//data/", "/a/..b/c."}) EXPECT_TRUE(IsRecordedPath(good)) << good;
  // ".." is rejected even where cleaning would stay inside, while "..b" is an ordinary name.
  for (const std::string& bad : std::vector<std::string>{"", "srv/data", "/srv/../etc", "/srv/./data", "/..", "/srv/data/..",
                          std::string("/a\0b", 4)}) {
    EXPECT_FALSE(IsRecordedPath(bad)) << bad;
  }
}

TEST(RecordedPathTest, TargetInPlaceAndBelowBase) {
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {std::nullopt, "/srv/data/docs", "/srv/data/docs"},
      {std::nullopt, "/srv//data/", "/srv/data"},
      {std::string("/tmp/r"), "/srv/data/docs", "/tmp/r/srv/data/docs"},
      {std::string("/tmp/r/"), "/", "/tmp/r"},
      {std::string(""), "/srv/data", "srv/data"},
      {std::string(""), "/", "."},
  };
  for (const auto& [base, recorded, want] : cases) EXPECT_EQ(RestoreTargetPath(base, recorded), want) << recorded;
}

TEST(RecordedPathTest, BelowComparesWholeElements) {
  EXPECT_TRUE(IsAtOrBelow("/a/b", "/a/b"));
  EXPECT_TRUE(IsAtOrBelow("/a/b", "/a/b/c"));
  EXPECT_FALSE(IsAtOrBelow("/a/b", "/a/b2"));
  EXPECT_FALSE(IsAtOrBelow("/a/b", "/a"));
  EXPECT_TRUE(IsAtOrBelow("/", "/x"));
  // "." covers relative paths that do not climb out, and no absolute path.
  EXPECT_TRUE(IsAtOrBelow(".", "srv/x"));
  EXPECT_FALSE(IsAtOrBelow(".", "../x"));
  EXPECT_FALSE(IsAtOrBelow(".", "/x"));
  EXPECT_EQ(RelativeTo("/a/b", "/a/b"), "");
  EXPECT_EQ(RelativeTo("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(RelativeTo("/", "/c"), "c");
  EXPECT_EQ(RelativeTo(".", "c/d"), "c/d");
}

}  // namespace
}  // namespace strova::filesystem
