// Snapshots of a real btrfs file system: a small image on a loop device,
// mounted in a temporary folder. Skipped, with the reason, where the test
// cannot be root, loop devices or btrfs-progs are missing, or mounting is not
// allowed.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filesystem/reader.h"
#include "filesystem/volumes.h"
#include "platform/vss/btrfs_snapshots.h"
#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"
#include "vss/snapshotter.h"

namespace strova::filesystem {
namespace {

namespace fs = std::filesystem;

// Runs a command; its standard output, or nothing when it failed.
std::optional<std::string> Shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  if (::pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::set<std::string> Names(const std::vector<FileInfo>& list) {
  std::set<std::string> out;
  for (const FileInfo& fi : list) out.insert(fi.Name);
  return out;
}

// A fresh file-system UUID: btrfs refuses to create a second file system
// with the UUID of one that is mounted (as in a parallel test).
std::string NewUuid() {
  std::string g = platform::vss::Guid::Random().String();
  std::string out;
  for (char c : g.substr(1, 36)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

class BtrfsSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    if (!Shell("command -v mkfs.btrfs") || !Shell("command -v losetup")) {
      GTEST_SKIP() << "mkfs.btrfs or losetup is not installed";
    }
    std::string tmpl = (fs::temp_directory_path() / "strova-btrfs-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::string image = dir_ + "/image";
    testsupport::WriteFile(image, "");
    fs::resize_file(image, 160 << 20);
    uuid_ = NewUuid();
    if (!Shell("mkfs.btrfs -q -f -U " + uuid_ + " " + image)) GTEST_SKIP() << "mkfs.btrfs failed";
    for (int attempt = 0; attempt < 5 && device_.empty(); ++attempt) {
      if (auto dev = Shell("losetup --find --show " + image)) device_ = *dev;
    }
    if (device_.empty()) GTEST_SKIP() << "no loop device could be attached";
    mnt_ = dir_ + "/mnt";
    fs::create_directories(mnt_);
    if (::mount(device_.c_str(), mnt_.c_str(), "btrfs", 0, nullptr) != 0) {
      GTEST_SKIP() << "mounting btrfs is not allowed here: " << std::strerror(errno);
    }
    mounted_.push_back(mnt_);
  }

  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    if (!device_.empty()) Shell("losetup -d " + device_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Vol() const { return mnt_ + "/"; }
  std::vector<std::string> Snapshots() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mnt_ + "/" + platform::vss::kSnapshotFolder, ec)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  std::string dir_, device_, mnt_, uuid_;
  std::vector<std::string> mounted_;
};

TEST_F(BtrfsSnapshotTest, SnapshotStaysAsTakenWhileTheVolumeChanges) {
  fs::create_directories(mnt_ + "/dir");
  testsupport::WriteFile(mnt_ + "/a.txt", "first");
  testsupport::WriteFile(mnt_ + "/dir/b.txt", "kept in the snapshot");

  auto [reader, err] = CreateVSSFilesystemReader(Vol(), platform::vss::DefaultPlatform());
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> snaps = Snapshots();
  ASSERT_EQ(snaps.size(), 1u);

  // Change the live volume.
  testsupport::WriteFile(mnt_ + "/a.txt", "second, and longer");
  fs::remove(mnt_ + "/dir/b.txt");
  testsupport::WriteFile(mnt_ + "/c.txt", "new");

  auto [a, aerr] = reader->ReadFile("\\a.txt");
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(testsupport::ReadAll(*a), "first");
  EXPECT_FALSE(a->Close());
  auto [dir, derr] = reader->GetChildrenFiles("\\dir");
  ASSERT_FALSE(derr);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"b.txt"}));
  auto [root, rerr] = reader->GetChildrenFiles("\\");
  ASSERT_FALSE(rerr);
  EXPECT_EQ(Names(root), (std::set<std::string>{".strova", "a.txt", "dir"}));
  auto [info, ierr] = reader->GetFile("\\");
  ASSERT_FALSE(ierr);
  EXPECT_EQ(info.Type, FILE_DIRECTORY);

  // The snapshot cannot be written.
  testsupport::WriteFile(snaps[0] + "/a.txt", "changed");
  auto [again, gerr] = reader->ReadFile("\\a.txt");
  ASSERT_FALSE(gerr);
  EXPECT_EQ(testsupport::ReadAll(*again), "first");
  EXPECT_FALSE(again->Close());

  // The live volume sees the snapshot as another tree, not as its own folder.
  auto live = CreateSnapshotlessFilesystemReader(Vol());
  auto [snapdir, serr] = live->GetChildrenFiles("\\.strova\\snapshots");
  ASSERT_FALSE(serr);
  ASSERT_EQ(snapdir.size(), 1u);
  EXPECT_EQ(snapdir[0].Type, FILE_OTHER);

  EXPECT_FALSE(reader->Close());
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_FALSE(fs::exists(snaps[0]));
}

TEST_F(BtrfsSnapshotTest, LeftoverSnapshotsAreRemoved) {
  fs::create_directories(mnt_ + "/" + platform::vss::kSnapshotFolder);
  std::string stale = mnt_ + "/" + platform::vss::kSnapshotFolder + "/" + platform::vss::Guid::Random().String();
  ASSERT_TRUE(Shell("btrfs subvolume snapshot -r " + mnt_ + " " + stale)) << "btrfs subvolume snapshot failed";
  ASSERT_TRUE(fs::exists(stale));

  auto [reader, err] = CreateVSSFilesystemReader(Vol(), platform::vss::DefaultPlatform());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(Snapshots().size(), 1u);
  EXPECT_FALSE(reader->Close());
  EXPECT_TRUE(Snapshots().empty());
}

// The owner of a volume's root can put a link at .strova, before the
// snapshot or while it lives: the snapshot is never made in the link's
// target, and it is removed at the end all the same.
TEST_F(BtrfsSnapshotTest, LinkAtTheSnapshotFolderNeitherPlacesNorLeaksASnapshot) {
  const std::string elsewhere = mnt_ + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, mnt_ + "/.strova");
  {
    auto [reader, err] = CreateVSSFilesystemReader(Vol(), platform::vss::DefaultPlatform());
    if (!err) {
      EXPECT_FALSE(reader->Close());
    }
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(mnt_ + "/.strova");

  auto [reader, err] = CreateVSSFilesystemReader(Vol(), platform::vss::DefaultPlatform());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(Snapshots().size(), 1u);
  fs::rename(mnt_ + "/.strova", mnt_ + "/checked");
  fs::create_directory_symlink(elsewhere, mnt_ + "/.strova");
  auto [root, rerr] = reader->GetChildrenFiles("\\");
  EXPECT_FALSE(rerr) << rerr.Text();
  EXPECT_FALSE(reader->Close());
  EXPECT_TRUE(fs::is_empty(mnt_ + "/checked/snapshots"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(BtrfsSnapshotTest, VolumeListShowsTheFileSystemAndItsSubvolumes) {
  ASSERT_TRUE(Shell("btrfs subvolume create " + mnt_ + "/sub")) << "btrfs subvolume create failed";
  testsupport::WriteFile(mnt_ + "/sub/inner.txt", "x");
  std::string sub_mnt = dir_ + "/submnt";
  fs::create_directories(sub_mnt);
  ASSERT_EQ(::mount(device_.c_str(), sub_mnt.c_str(), "btrfs", 0, "subvol=sub"), 0) << std::strerror(errno);
  mounted_.push_back(sub_mnt);

  auto [vols, err] = GetVolumes(MountTableSource());
  ASSERT_FALSE(err) << err.Text();
  std::map<std::string, Volume> by_mount;
  for (const Volume& v : vols) by_mount[v.Mountpoint] = v;
  ASSERT_EQ(by_mount.count(Vol()), 1u);
  const Volume& whole = by_mount[Vol()];
  EXPECT_EQ(whole.Filesystem, "btrfs");
  EXPECT_EQ(whole.GUID, uuid_);
  EXPECT_EQ(whole.Device, device_);
  EXPECT_GT(whole.TotalSize, 100u << 20);
  ASSERT_EQ(by_mount.count(sub_mnt + "/"), 1u);
  const Volume& sub = by_mount[sub_mnt + "/"];
  EXPECT_NE(sub.GUID, uuid_);
  EXPECT_EQ(sub.GUID.size(), 36u);

  // A nested subvolume is a tree of its own: the walk does not enter it.
  auto live = CreateSnapshotlessFilesystemReader(Vol());
  auto [children, cerr] = live->GetChildrenFiles("\\");
  ASSERT_FALSE(cerr);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].Name, "sub");
  EXPECT_EQ(children[0].Type, FILE_OTHER);
  // A walk takes every folder to be on the volume's device: named to it,
  // the subvolume's entries list as crossings, not as the volume's own.
  auto walk = live->StartFolderWalk();
  Listing listing;
  ASSERT_FALSE(walk->ListFolderAt(0, "\\", &listing, nullptr));
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].Type, FILE_OTHER);
  ASSERT_FALSE(walk->ListFolder(1, "sub", "\\sub", &listing, nullptr));
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].Name, "inner.txt");
  EXPECT_EQ(listing[0].Type, FILE_OTHER);

  // And it can be snapshotted on its own, as its own volume.
  auto [reader, rerr] = CreateVSSFilesystemReader(sub_mnt + "/", platform::vss::DefaultPlatform());
  ASSERT_FALSE(rerr) << rerr.Text();
  auto [inner, ierr] = reader->GetFile("\\inner.txt");
  EXPECT_FALSE(ierr);
  EXPECT_EQ(inner.Size, 1u);
  EXPECT_FALSE(reader->Close());
}

TEST_F(BtrfsSnapshotTest, FolderThatIsNoSubvolumeIsUnsupported) {
  fs::create_directories(mnt_ + "/plain");
  auto [reader, err] = CreateVSSFilesystemReader(mnt_ + "/plain/", platform::vss::DefaultPlatform());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "VSS_VOLUME_SUPPORT - snapshots are not supported for drive " + mnt_ + "/plain/, err: " +
                            std::string(vss::kVolumeNotSupported));
  EXPECT_TRUE(Snapshots().empty());
}

TEST(SnapshotPlatformTest, OtherFileSystemsAreUnsupported) {
  testsupport::TempDir tmp("strova-nobtrfs");
  const std::string& dir = tmp.path();
  auto [reader, err] = CreateVSSFilesystemReader(dir + "/", platform::vss::DefaultPlatform());
  ASSERT_TRUE(err);
  if (::geteuid() != 0) {
    EXPECT_EQ(err.Text(), "VSS_CREATE - Only administrators can create shadow copies");
    return;
  }
  if (Shell("stat -f -c %T " + fs::temp_directory_path().string()) == "btrfs") {
    GTEST_SKIP() << "the temporary folder is itself on btrfs";
  }
  EXPECT_EQ(err.Text(), "VSS_VOLUME_SUPPORT - snapshots are not supported for drive " + dir + "/, err: " +
                            std::string(vss::kVolumeNotSupported));
}

}  // namespace
}  // namespace strova::filesystem
