#include "agent/restore/restore_writer.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/restore/file_writer.h"
#include "testsupport/fakes/failing_restore_target.h"
#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"

namespace strova::tasks {
namespace {

namespace stdfs = std::filesystem;

datatransport::File NoRecord() { return {}; }

// Writes with the default rules: whether the data were written.
bool Write(TargetFile& file, int64_t index, const RestoreEntry& e, uint64_t offset, std::string_view data) {
  static const datatransport::File kF = NoRecord();
  return !file.WriteBlock(index, e, kF, offset, data, platform::fs::TargetRules{});
}

TEST(BlockSetTest, KnowsWhetherEveryBlockIsThere) {
  BlockSet s;
  EXPECT_TRUE(s.CoversAll(0));
  EXPECT_FALSE(s.CoversAll(1));
  for (uint64_t b : {3, 1, 5, 1}) s.Add(b);
  EXPECT_EQ(s.Prefix(), 0u);
  s.Add(0);
  EXPECT_EQ(s.Prefix(), 2u);
  s.Add(2);
  s.Add(4);
  EXPECT_EQ(s.Prefix(), 6u);
  EXPECT_TRUE(s.CoversAll(6));
  EXPECT_FALSE(s.CoversAll(7));
}

class RestoreWriterTest : public ::testing::Test {
 protected:
  RestoreEntry FileEntry(const std::string& rel_dir, const std::string& name, uint64_t size) {
    RestoreEntry e;
    e.ok = true;
    e.plain_file = true;
    e.size = size;
    e.root = tmp_.path() + "/root";
    e.rel_dir = rel_dir;
    e.name = name;
    e.target = e.root + "/" + rel_dir + "/" + name;
    return e;
  }

  testsupport::TempDir tmp_{"strova-writer"};
  RootFolders roots_;
  datatransport::File f_;
};

// A root is reached once: when its owner swaps it for a link afterwards,
// the writes still go into the folder that was checked.
TEST_F(RestoreWriterTest, AKeptRootIsNotReplacedByALinkPlantedLater) {
  const std::string outside = tmp_.path() + "/outside";
  stdfs::create_directories(outside);
  platform::fs::RestoreTarget target;
  RestoreWriter writer(roots_, /*create_roots=*/true);
  TargetFile file(target, writer);
  RestoreEntry e = FileEntry("a", "f", 4);
  ASSERT_FALSE(writer.FolderOf(e, true).err);
  stdfs::rename(e.root, tmp_.path() + "/moved");
  stdfs::create_directory_symlink(outside, e.root);
  RestoreEntry other = FileEntry("b", "g", 4);
  ASSERT_TRUE(Write(file, 1, other, 0, "data"));
  file.Close();
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_EQ(testsupport::ReadAll(tmp_.path() + "/moved/b/g"), "data");

  // A fresh walk meets the link and names it.
  RootFolders fresh;
  auto [fd, err] = fresh.Get(e.root, false);
  EXPECT_TRUE(Is(err, platform::fs::kErrLinkOnTheWay)) << err.Text();
}

// Folders are reached from a kept ancestor, never through a link planted
// below it meanwhile; errors name the whole path as a walk from the root
// would.
TEST_F(RestoreWriterTest, FoldersReachedFromAKeptAncestorRefuseLinks) {
  const std::string root = tmp_.path() + "/root";
  const std::string outside = tmp_.path() + "/outside";
  stdfs::create_directories(root + "/a/b");
  stdfs::create_directories(outside);
  FolderCache cache(roots_);
  ASSERT_FALSE(cache.Get(root, "a/b", false, false).err);
  stdfs::create_directory_symlink(outside, root + "/a/link");
  auto [fd, err] = cache.Get(root, "a/link/c", true, false);
  EXPECT_TRUE(Is(err, platform::fs::kErrLinkOnTheWay)) << err.Text();
  EXPECT_NE(err.Text().find(root + "/a/link"), std::string::npos) << err.Text();
  EXPECT_TRUE(stdfs::is_empty(outside));
  // A sibling is made below the kept ancestor, and the kept folders stay usable.
  ASSERT_FALSE(cache.Get(root, "a/new", true, false).err);
  EXPECT_TRUE(stdfs::is_directory(root + "/a/new"));
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(cache.Get(root, "a/n" + std::to_string(i), true, false).err);
  auto [bfd, berr] = cache.Get(root, "a/b", false, false);
  ASSERT_FALSE(berr);
  struct stat st {};
  EXPECT_EQ(::fstat(bfd, &st), 0);
}

// Remembered failures (a missing local copy) fail again at once until they
// are forgotten; otherwise every call looks again.
TEST_F(RestoreWriterTest, RemembersFailuresOnlyUntilForgotten) {
  const std::string root = tmp_.path() + "/src";
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember);
    stdfs::remove_all(root);
    RootFolders roots;
    FolderCache cache(roots);
    cache.RememberFailures(remember);
    auto [fd, err] = cache.Get(root, "d", false, false);
    ASSERT_TRUE(err);
    EXPECT_TRUE(platform::fs::IsNotFound(err)) << err.Text();
    stdfs::create_directories(root + "/d");
    EXPECT_EQ(static_cast<bool>(cache.Get(root, "d", false, false).err), remember);
    EXPECT_EQ(static_cast<bool>(cache.Get(root, "e", false, false).err), true);
    cache.ForgetFailures();
    EXPECT_FALSE(cache.Get(root, "d", false, false).err);
  }
}

// A folder that cannot be made is reported as any item's failure: an
// incomplete entry with the folder text and why; a made one is named by
// the folder there.
TEST_F(RestoreWriterTest, AFolderThatCannotBeMadeIsAnIncompleteEntry) {
  stdfs::create_directories(tmp_.path() + "/root");
  testsupport::WriteFile(tmp_.path() + "/root/taken", "a file in the folder's place");
  RestoreWriter writer(roots_, /*create_roots=*/false);
  RestoreEntry taken = FileEntry("", "taken", 0);
  taken.is_dir = true;
  taken.plain_file = false;
  auto [none, failed] = writer.MakeFolder(taken, std::nullopt, std::nullopt);
  EXPECT_EQ(failed.kind, Failure::kIncomplete);
  EXPECT_STREQ(failed.message, "Failed to recreate folder structure");
  EXPECT_FALSE(failed.cause.Text().empty());

  RestoreEntry made = FileEntry("", "made", 0);
  made.is_dir = true;
  made.plain_file = false;
  auto [folder, mfailed] = writer.MakeFolder(made, std::nullopt, std::nullopt);
  EXPECT_FALSE(mfailed);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() + "/root/made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(folder.id.ino, st.st_ino);
}

}  // namespace
}  // namespace strova::tasks
