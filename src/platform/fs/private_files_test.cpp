/*
 * Tests the private_files helpers against real entries in a temporary folder. Each case builds the
 * awkward entries itself (symbolic links, FIFOs, hard links, a device node, entries chowned to
 * another uid), calls one helper and checks what it refuses and which owner and mode it leaves
 * behind. The chown assertions hold only for a process allowed to give files away, such as root.
 */
#include "platform/fs/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::fs {
namespace {

using testsupport::WriteFile;

// The owner given to entries that must count as another user's.
constexpr uid_t kNobody = 65534;

class PrivateFilesTest : public ::testing::Test {
 protected:
  // Full path of `name` inside this test's temporary folder.
  std::string P(const char* name) const { return tmp_ / name; }

  testsupport::TempDir tmp_{"strova-pf"};
};

// Each own, foreign or odd entry is opened through OpenOwnedFile as the effective user, with both
// a read and a create-for-append open where that matters.
TEST_F(PrivateFilesTest, OpenOwnedFileAcceptsOnlyOwnRegularFiles) {
  WriteFile(P("own"), "data");
  WriteFile(P("theirs"), "data");
  ASSERT_EQ(::chown(P("theirs").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(P("own"), P("link"));
  std::filesystem::create_directory(P("dir"));
  // Making a device node can fail where the test lacks the privilege; the device case is then
  // skipped instead of failing.
  bool have_dev = ::mknod(P("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;

  struct Case {
    const char* name;
    int flags;
    bool ok;
  };
  // Each row is an entry name, the open flags, and whether the open must succeed; "new" is absent,
  // so O_CREAT must make it, while "link" with O_CREAT must fail rather than create through the
  // link.
  const Case cases[] = {
      {"own", O_RDONLY, true},
      {"own", O_WRONLY | O_APPEND | O_CREAT, true},
      {"new", O_WRONLY | O_APPEND | O_CREAT, true},
      {"theirs", O_RDONLY, false},
      // Opening a FIFO for reading or writing would wait for its other end.
      {"fifo", O_RDONLY, false},
      {"fifo", O_WRONLY | O_APPEND | O_CREAT, false},
      {"link", O_RDONLY, false},
      {"link", O_WRONLY | O_CREAT, false},
      {"dir", O_RDONLY, false},
      {"zero", O_RDONLY, false},
      {"absent", O_RDONLY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    if (std::string(c.name) == "zero" && !have_dev) {
      std::printf("cannot create a device node here; the device case is not run\n");
      continue;
    }
    // An empty error means success, so `!err` is true exactly when the open was accepted.
    auto [fd, err] = OpenOwnedFile(P(c.name), c.flags, ::geteuid());
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok) {
      // An accepted descriptor must be blocking again, even though the open used no-block to avoid
      // hanging on FIFOs.
      EXPECT_EQ(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
  // The file a link points at is untouched by a write open through it.
  EXPECT_EQ(std::filesystem::file_size(P("own")), 4u);
  // The new file is owner-only.
  struct stat st {};
  // "new" was created through O_CREAT, so it must carry mode 0600 with no group or other bits.
  ASSERT_EQ(::stat(P("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Exactly the cap is allowed: 100 bytes pass with cap 100, while cap 99 on the same file must fail
// with kErrFileTooLarge.
TEST_F(PrivateFilesTest, ReadCappedStopsAtTheCap) {
  WriteFile(P("f"), std::string(100, 'x'));
  auto [fd, err] = OpenOwnedFile(P("f"), O_RDONLY, ::geteuid());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadCapped(fd.Get(), 100, "f").value, std::string(100, 'x'));
  // The first read left the offset at the end, so it is rewound to make the second read see all
  // 100 bytes again.
  ASSERT_EQ(::lseek(fd.Get(), 0, SEEK_SET), 0);
  EXPECT_TRUE(Is(ReadCapped(fd.Get(), 99, "f").err, kErrFileTooLarge));
}

TEST_F(PrivateFilesTest, PrivateFolderRefusesLinksAndOtherUsersFolders) {
  UniqueFd base(::open(tmp_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::filesystem::create_directory(P("elsewhere"));
  std::filesystem::create_directory_symlink(P("elsewhere"), P("link"));
  // A link at the folder's name is refused even in kCreate mode, so nothing is made through it.
  EXPECT_TRUE(OpenPrivateFolderAt(base.Get(), "link", "link", FolderMode::kCreate).err);
  EXPECT_TRUE(OpenPrivateFolderAt(base.Get(), "absent", "absent", FolderMode::kExisting).err);

  std::filesystem::create_directory(P("theirs"));
  ASSERT_EQ(::chown(P("theirs").c_str(), kNobody, kNobody), 0);
  // Another user's folder is refused unless take_over is set; with it, the folder is chowned to
  // the effective user and narrowed to 0700.
  EXPECT_TRUE(OpenPrivateFolderAt(base.Get(), "theirs", "theirs", FolderMode::kCreate).err);
  EXPECT_FALSE(
      OpenPrivateFolderAt(base.Get(), "theirs", "theirs", FolderMode::kCreate, true).err);
  struct stat st {};
  ASSERT_EQ(::stat(P("theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Missing parents a and b are created along the way; the last folder c must come out owner-only.
  auto [fd, err] = OpenPrivateFolder(P("a/b/c"), FolderMode::kCreate);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(::stat(P("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The data directory's folder: made with its parents when absent, never a
// link or another user's folder at its own name.
TEST_F(PrivateFilesTest, MakePrivateFolderPathRefusesLinksAndOtherUsersFolders) {
  // "link" points at a real folder and "theirs" belongs to the other uid; both must be refused by
  // their own names.
  std::filesystem::create_directory(P("elsewhere"));
  std::filesystem::create_directory_symlink(P("elsewhere"), P("link"));
  std::filesystem::create_directory(P("theirs"));
  ASSERT_EQ(::chown(P("theirs").c_str(), kNobody, kNobody), 0);
  for (const char* name : {"link", "theirs"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(MakePrivateFolderPath(P(name)).err);
  }
  struct stat st {};
  // The refused folder keeps its foreign owner, so a refusal changes nothing.
  ASSERT_EQ(::stat(P("theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  // A link among the parents is followed as it stands.
  auto [fd, err] = MakePrivateFolderPath(P("link/x/y"));
  ASSERT_FALSE(err) << err.Text();
  // The parents were reached through "link", so x and y land under "elsewhere", and the last
  // folder y is 0700.
  ASSERT_EQ(::stat(P("elsewhere/x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// PreparePrivateFileAt must create with 0600, repair a loosened mode, and refuse hard links,
// symbolic links and FIFOs.
TEST_F(PrivateFilesTest, PrepareRefusesSecondNamesAndLinksAndFixesTheMode) {
  UniqueFd dir(::open(tmp_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // An absent file with create unset is accepted and stays absent.
  EXPECT_FALSE(PreparePrivateFileAt(dir.Get(), "absent", "absent", false));
  EXPECT_FALSE(std::filesystem::exists(P("absent")));

  ASSERT_FALSE(PreparePrivateFileAt(dir.Get(), "db", "db", true));
  struct stat st {};
  ASSERT_EQ(::stat(P("db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Loosened to 0664 by hand, the file must come back as 0600 after another prepare.
  ASSERT_EQ(::chmod(P("db").c_str(), 0664), 0);
  ASSERT_FALSE(PreparePrivateFileAt(dir.Get(), "db", "db", true));
  ASSERT_EQ(::stat(P("db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  WriteFile(P("victim"), "x");
  // After link(2), "second" is a second name of victim, which the single-name rule refuses.
  ASSERT_EQ(::link(P("victim").c_str(), P("second").c_str()), 0);
  EXPECT_TRUE(PreparePrivateFileAt(dir.Get(), "second", "second", true));
  std::filesystem::create_symlink(P("victim"), P("sym"));
  EXPECT_TRUE(PreparePrivateFileAt(dir.Get(), "sym", "sym", true));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(PreparePrivateFileAt(dir.Get(), "fifo", "fifo", true));
}

TEST_F(PrivateFilesTest, HeldFolderIsSharedAndFollowsTheFolderNotItsName) {
  std::filesystem::create_directory(P("f"));
  // Each call verifies and holds the same folder anew, so two holds can be compared.
  auto hold = [&] {
    auto [fd, err] = OpenPrivateFolder(P("f"), FolderMode::kExisting);
    EXPECT_FALSE(err) << err.Text();
    auto [held, herr] = HoldFolder(std::move(fd), P("f"));
    EXPECT_FALSE(herr) << herr.Text();
    return held;
  };
  auto a = hold();
  auto b = hold();
  ASSERT_TRUE(a && b);
  // Both holders get the same descriptor, since one descriptor is shared per device and inode.
  EXPECT_EQ(a->Fd(), b->Fd());

  // Swap the folder for a link to another one: the held path still leads to
  // the folder that was verified.
  std::filesystem::rename(P("f"), P("moved"));
  std::filesystem::create_directory(P("other"));
  std::filesystem::create_directory_symlink(P("other"), P("f"));
  WriteFile(a->path() + "/note", "x");
  EXPECT_TRUE(std::filesystem::exists(P("moved/note")));
  EXPECT_FALSE(std::filesystem::exists(P("other/note")));
}

}  // namespace
}  // namespace strova::platform::fs
