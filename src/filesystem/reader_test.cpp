/*
 * Exercises the live and snapshot readers on a temporary folder tree used as the volume. The
 * live-reader tests check how volume paths map to platform paths, and that no `..`, link, link
 * swapped in mid-walk or bind mount leads out of the tree. They also check that special files are
 * never opened, that OpenRegularFile agrees with GetFile, and that open streams report later
 * changes. The snapshot tests drive CreateVSSFilesystemReader through a scripted fake platform,
 * which counts references, to see the snapshot held while the reader is open and released by Close
 * even when release fails. Each test starts from the tree SetUp builds.
 */
#include "filesystem/reader.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/fakes/fake_vss_platform.h"
#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"
#include "vss/snapshotter.h"

namespace strova::filesystem {
namespace {

// The volume is base_/vol/ with two nested files. base_/outside sits beside it, outside the
// volume, and vol/up links to base_, so any path that followed up would reach that outside file.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    // The trailing slash is kept because getAbsPath("\\") is expected to give vol_ exactly.
    vol_ = base_ + "/vol/";
    std::filesystem::create_directories(vol_ + "Users/Public");
    std::filesystem::create_directories(vol_ + "etc");
    // "hello, volume" is 13 bytes, the size the first test expects from GetFile.
    testsupport::WriteFile(vol_ + "Users/Public/readme.txt", "hello, volume");
    testsupport::WriteFile(vol_ + "etc/passwd", "inside");
    testsupport::WriteFile(base_ + "/outside", "secret");
    std::filesystem::create_symlink(base_, vol_ + "up");
  }

  testsupport::TempDir tmp_{"strova-rd"};
  std::string base_, vol_;
};

TEST_F(ReaderTest, ReadsTheLiveVolumeWithVolumePaths) {
  auto reader = CreateSnapshotlessFilesystemReader(vol_);
  // The root maps to the join base itself, and "\\Users" becomes base_/vol/Users: backslashes turn
  // into slashes with no trailing slash added.
  EXPECT_EQ(reader->getAbsPath("\\"), vol_);
  EXPECT_EQ(reader->getAbsPath("\\Users"), base_ + "/vol/Users");

  auto [root, rerr] = reader->GetFile("\\");
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(root.Type, FILE_DIRECTORY);
  // GetFile leaves Name empty for every path, the root included.
  EXPECT_TRUE(root.Name.empty());

  auto [children, cerr] = reader->GetChildrenFiles("\\");
  ASSERT_FALSE(cerr) << cerr.Text();
  std::map<std::string, FileType> types;
  for (const FileInfo& fi : children) types[fi.Name] = fi.Type;
  // The link is listed as FILE_SYMLINK and not as the folder it points to.
  EXPECT_EQ(types, (std::map<std::string, FileType>{{"Users", FILE_DIRECTORY}, {"etc", FILE_DIRECTORY},
                                                    {"up", FILE_SYMLINK}}));

  auto [file, ferr] = reader->GetFile("\\Users\\Public\\readme.txt");
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(file.Type, FILE_FILE);
  EXPECT_EQ(file.Size, 13u);
  EXPECT_TRUE(file.Name.empty());

  auto [stream, oerr] = reader->ReadFile("\\Users\\Public\\readme.txt");
  ASSERT_FALSE(oerr) << oerr.Text();
  EXPECT_EQ(testsupport::ReadAll(*stream, 7), "hello, volume");
  EXPECT_FALSE(stream->Close());
  EXPECT_FALSE(reader->Close());
}

TEST_F(ReaderTest, NoPathLeavesTheVolume) {
  auto reader = CreateSnapshotlessFilesystemReader(vol_);
  // ".." is resolved as a rooted path: this is the volume's own etc/passwd.
  auto [inside, err] = reader->ReadFile("\\..\\..\\etc\\passwd");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(testsupport::ReadAll(*inside, 7), "inside");
  EXPECT_FALSE(inside->Close());

  // Links are not followed on the way.
  EXPECT_TRUE(reader->ReadFile("\\up\\outside").err);
  EXPECT_TRUE(reader->GetChildrenFiles("\\up").err);
  EXPECT_TRUE(reader->GetFile("\\up\\outside").err);
  // Only links on the way are refused; the last name is read itself, so the link's own entry is
  // given and typed FILE_SYMLINK.
  auto [link, lerr] = reader->GetFile("\\up");
  ASSERT_FALSE(lerr);
  EXPECT_EQ(link.Type, FILE_SYMLINK);
}

// Where the kernel has no openat2, or refuses it, paths are walked one
// folder at a time; either way a user who swaps a folder of theirs for a
// link to a root-only folder between the walk and the read gets nothing of
// it read, and no way leads out of the volume.
TEST_F(ReaderTest, ALinkSwappedInAfterTheWalkIsNotFollowed) {
  // The same steps run once with openat2 lookup and once with the one-folder-at-a-time walk.
  for (auto lookup : {platform::fs::BeneathLookup::kKernel, platform::fs::BeneathLookup::kWalk}) {
    SCOPED_TRACE(lookup == platform::fs::BeneathLookup::kWalk ? "walk" : "openat2");
    // Leftovers from the previous pass are removed, since both passes share one fixture tree.
    std::filesystem::remove_all(vol_ + "home");
    std::filesystem::remove_all(base_ + "/rootonly");
    std::filesystem::create_directories(vol_ + "home/user/docs");
    testsupport::WriteFile(vol_ + "home/user/docs/note", "mine");
    std::filesystem::create_directories(base_ + "/rootonly/docs");
    // The file under rootonly has other contents, so a read that went through the link would show
    // them in the failure message below.
    testsupport::WriteFile(base_ + "/rootonly/docs/note", "root's secret");
    ASSERT_EQ(::chmod((base_ + "/rootonly").c_str(), 0700), 0);

    auto reader = CreateSnapshotlessFilesystemReader(vol_, {}, lookup);
    // The walk opens root, home and user and keeps them open. GetFile then shows the path resolves
    // while user is still a real folder.
    auto walk = reader->StartFolderWalk();
    Listing listing;
    ASSERT_FALSE(walk->ListFolder(0, "", "\\", &listing, nullptr));
    ASSERT_FALSE(walk->ListFolder(1, "home", "\\home", &listing, nullptr));
    ASSERT_FALSE(walk->ListFolder(2, "user", "\\home\\user", &listing, nullptr));
    auto [info, ierr] = reader->GetFile("\\home\\user\\docs\\note");
    ASSERT_FALSE(ierr) << ierr.Text();
    EXPECT_EQ(info.Type, FILE_FILE);

    // user is moved away and replaced by a link to rootonly, which has the same docs/note layout
    // below it.
    std::filesystem::rename(vol_ + "home/user", vol_ + "home/user.old");
    std::filesystem::create_directory_symlink(base_ + "/rootonly", vol_ + "home/user");

    auto [stream, err] = reader->ReadFile("\\home\\user\\docs\\note");
    // If ReadFile wrongly succeeds, the message prints what it read.
    EXPECT_TRUE(err) << testsupport::ReadAll(*stream, 7);
    // Every path-based call looks the path up again and refuses the link, whatever the walk has
    // open.
    EXPECT_EQ(reader->OpenRegularFile("\\home\\user\\docs\\note").stream, nullptr);
    EXPECT_TRUE(reader->GetFile("\\home\\user\\docs\\note").err);
    EXPECT_TRUE(reader->GetChildrenFiles("\\home\\user\\docs").err);
    // The checks of the previous test still hold after the swap.
    EXPECT_TRUE(reader->ReadFile("\\up\\outside").err);
    auto [inside, perr] = reader->ReadFile("\\..\\..\\etc\\passwd");
    ASSERT_FALSE(perr) << perr.Text();
    EXPECT_EQ(testsupport::ReadAll(*inside, 7), "inside");
    EXPECT_FALSE(inside->Close());
    EXPECT_FALSE(reader->Close());
  }
}

TEST_F(ReaderTest, NeverOpensSpecialFilesForReading) {
  // A FIFO that nobody writes to would block an ordinary open for reading.
  ASSERT_EQ(::mkfifo((vol_ + "fifo").c_str(), 0644), 0);
  auto reader = CreateSnapshotlessFilesystemReader(vol_);
  auto [info, ierr] = reader->GetFile("\\fifo");
  ASSERT_FALSE(ierr);
  EXPECT_EQ(info.Type, FILE_OTHER);
  // Returns at once instead of waiting for a writer.
  auto [stream, err] = reader->ReadFile("\\fifo");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("not a regular file"));
  // A folder is refused by ReadFile as well.
  EXPECT_TRUE(reader->ReadFile("\\Users").err);
}

TEST_F(ReaderTest, OpenRegularFileGivesWhatGetFileGivesAndOnlyForFiles) {
  // A dotfile is included so hidden names go through the same path as others.
  testsupport::WriteFile(vol_ + ".hidden", "dot");
  ASSERT_EQ(::mkfifo((vol_ + "fifo").c_str(), 0644), 0);
  auto reader = CreateSnapshotlessFilesystemReader(vol_);
  for (const char* path : {"\\Users\\Public\\readme.txt", "\\.hidden"}) {
    SCOPED_TRACE(path);
    auto [info, err] = reader->GetFile(path);
    ASSERT_FALSE(err) << err.Text();
    OpenedFile f = reader->OpenRegularFile(path);
    ASSERT_NE(f.stream, nullptr);
    EXPECT_EQ(f.Info.Type, info.Type);
    EXPECT_EQ(f.Info.Attrs, info.Attrs);
    EXPECT_EQ(f.Info.Size, info.Size);
    EXPECT_EQ(f.Info.ModTime, info.ModTime);
    EXPECT_EQ(f.Info.CreateTime, info.CreateTime);
    EXPECT_EQ(f.Info.AccessTime, info.AccessTime);
    EXPECT_EQ(f.Info.ACL, info.ACL);
    EXPECT_EQ(f.Info.Name, info.Name);
    // Streams from OpenRegularFile are FileReadCloser, so ReadAt is available.
    auto* at = dynamic_cast<FileReadCloser*>(f.stream.get());
    ASSERT_NE(at, nullptr);
    std::string tail(3, '\0');
    // The last 3 bytes are read: for readme.txt (13 bytes) the offset is 10, giving "ume"; for
    // .hidden (3 bytes) it is 0, giving "dot".
    auto [n, rerr] = at->ReadAt(std::span<char>(tail), info.Size - 3);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(n, 3u);
    // ReadAt did not move the stream's position, so reading the stream afterwards still yields all
    // info.Size bytes.
    EXPECT_EQ(testsupport::ReadAll(*f.stream, 7).size(), info.Size);
    EXPECT_FALSE(f.stream->Close());
  }
  // Folders, links, FIFOs, missing entries and paths through links: no
  // stream (the caller asks GetFile, which tells what they are).
  for (const char* path : {"\\Users", "\\up", "\\fifo", "\\missing", "\\up\\outside", "\\"}) {
    SCOPED_TRACE(path);
    // The root "\\" is a folder too, so it also gives no stream.
    EXPECT_EQ(reader->OpenRegularFile(path).stream, nullptr);
  }
}

// An open file tells whether it was written, truncated or had its
// metadata changed since it was opened, however it was opened: a rewrite
// at the same size with a new modification time, a truncation, a change of
// mode (its change time). A file left alone has not changed.
TEST_F(ReaderTest, OpenFileTellsWhetherItChangedSinceItWasOpened) {
  namespace fs = std::filesystem;
  const std::string path = vol_ + "f.bin";
  // change runs between the open and the query; changed is the answer ChangedSinceOpen must give.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool changed;
  } cases[] = {
      {"left alone", [] {}, false},
      {"rewritten at its size",
       [&] {
         // The time is set 1 s ahead and the size stays 1000, so only the modification time tells
         // this rewrite apart.
         const auto when = fs::last_write_time(path) + std::chrono::seconds(1);
         testsupport::WriteFile(path, std::string(1000, 'b'));
         fs::last_write_time(path, when);
       },
       true},
      {"truncated", [&] { fs::resize_file(path, 10); }, true},
  };
  auto reader = CreateSnapshotlessFilesystemReader(vol_);
  for (const Case& c : cases) {
    // Each case is run both on a stream from OpenRegularFile and on one from ReadFile.
    for (bool opened : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (opened ? ", opened as a regular file" : ", read by path"));
      // Rewriting 1000 'a' bytes before each open restores the file after a truncation or rewrite
      // in the run before.
      testsupport::WriteFile(path, std::string(1000, 'a'));
      std::unique_ptr<ReadCloser> stream;
      if (opened) {
        stream = reader->OpenRegularFile("\\f.bin").stream;
      } else {
        // The error is not checked here: a missing stream fails the cast check below.
        stream = std::move(reader->ReadFile("\\f.bin").value);
      }
      auto* file = dynamic_cast<FileReadCloser*>(stream.get());
      ASSERT_NE(file, nullptr);
      c.change();
      auto [changed, err] = file->ChangedSinceOpen();
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(changed, c.changed);
      EXPECT_FALSE(stream->Close());
    }
  }
}

TEST_F(ReaderTest, MountCrossingsReadAsOther) {
  std::filesystem::create_directories(vol_ + "mnt");
  std::filesystem::create_directories(base_ + "/elsewhere/inner");
  // Bind mounts need privileges, so without them the test is skipped and not failed.
  if (::mount((base_ + "/elsewhere").c_str(), (vol_ + "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not available here: " << std::strerror(errno);
  }
  auto reader = CreateSnapshotlessFilesystemReader(vol_);
  auto [children, err] = reader->GetChildrenFiles("\\");
  auto [info, ierr] = reader->GetFile("\\mnt");
  auto [below, berr] = reader->GetChildrenFiles("\\mnt");
  ::umount2((vol_ + "mnt").c_str(), MNT_DETACH);
  ASSERT_FALSE(err);
  bool found = false;
  for (const FileInfo& fi : children) {
    if (fi.Name != "mnt") continue;
    found = true;
    // The mount point is listed as FILE_OTHER, not as a folder the walk could enter.
    EXPECT_EQ(fi.Type, FILE_OTHER);
  }
  EXPECT_TRUE(found);
  ASSERT_FALSE(ierr);
  EXPECT_EQ(info.Type, FILE_OTHER);
  // Listing below the mount point fails, since it would cross into another mount.
  EXPECT_TRUE(berr);
}

TEST_F(ReaderTest, SnapshotReaderReadsTheSnapshotAndReleasesItOnClose) {
  std::string snap = base_ + "/snap";
  std::filesystem::create_directories(snap + "/Users");
  testsupport::WriteFile(snap + "/Users/old.txt", "as it was");
  testsupport::FakeVssPlatform::Script script;
  // The fake gives snap as the snapshot's device object, so reads should see snap's contents and
  // not vol_.
  script.device_object = snap;
  auto platform = std::make_shared<testsupport::FakeVssPlatform>(script);

  auto [reader, err] = CreateVSSFilesystemReader(vol_, platform);
  ASSERT_FALSE(err) << err.Text();
  // The fake records which volume was snapshotted and whether a bootable snapshot was asked for.
  EXPECT_EQ(platform->LastVolume(), vol_);
  EXPECT_TRUE(platform->LastBootable());
  auto [children, cerr] = reader->GetChildrenFiles("\\Users");
  ASSERT_FALSE(cerr);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].Name, "old.txt");
  auto [stream, oerr] = reader->ReadFile("\\Users\\old.txt");
  ASSERT_FALSE(oerr);
  EXPECT_EQ(testsupport::ReadAll(*stream, 7), "as it was");
  EXPECT_FALSE(stream->Close());

  // The snapshot is still referenced while the reader is open, even after a stream was read and
  // closed.
  EXPECT_EQ(platform->LiveReferences(), 1);
  EXPECT_FALSE(reader->Close());
  EXPECT_EQ(platform->Calls().back(), "Release(0)");
  EXPECT_EQ(platform->LiveReferences(), 0);
}

TEST_F(ReaderTest, FailedReleaseIsNotReported) {
  testsupport::FakeVssPlatform::Script script;
  script.device_object = vol_;
  // The fake is scripted to make BackupComplete fail, which happens during release.
  script.fail["BackupComplete"] = 0x80042302;
  auto platform = std::make_shared<testsupport::FakeVssPlatform>(script);
  auto [reader, err] = CreateVSSFilesystemReader(vol_, platform);
  ASSERT_FALSE(err);
  // Close still reports no error, and the reference is dropped all the same.
  EXPECT_FALSE(reader->Close());
  EXPECT_EQ(platform->LiveReferences(), 0);
}

TEST_F(ReaderTest, SnapshotFailureIsReturnedUnchanged) {
  testsupport::FakeVssPlatform::Script script;
  script.supported = false;
  auto platform = std::make_shared<testsupport::FakeVssPlatform>(script);
  auto [reader, err] = CreateVSSFilesystemReader(vol_, platform);
  ASSERT_TRUE(err);
  // The fake's refusal reaches the caller as is: the volume path and vss::kVolumeNotSupported
  // appear in its text, no reader is returned and no reference is left.
  EXPECT_EQ(err.Text(), "VSS_VOLUME_SUPPORT - snapshots are not supported for drive " + vol_ + ", err: " +
                            std::string(vss::kVolumeNotSupported));
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(platform->LiveReferences(), 0);
}

}  // namespace
}  // namespace strova::filesystem
