#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::fs {
namespace {

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    root_ = base_ + "/vol";
    std::filesystem::create_directories(root_ + "/dir");
    testsupport::WriteFile(root_ + "/dir/file", "inside");
    testsupport::WriteFile(base_ + "/secret", "outside");
    std::filesystem::create_symlink(base_, root_ + "/up");
    std::filesystem::create_symlink(base_ + "/secret", root_ + "/dir/leak");
  }

  testsupport::TempDir tmp_{"strova-bn"};
  std::string base_, root_;
};

// What a caller that opens one path below a root does: the root by path,
// then the path below it.
Result<UniqueFd> OpenBelowRoot(const std::string& root, std::string_view relative, int flags,
                               BeneathLookup lookup = BeneathLookup::kKernel) {
  auto [rootfd, err] = Open(root, O_PATH | O_DIRECTORY);
  if (err) return err;
  return OpenBeneathAt(rootfd.Get(), root, relative, flags, lookup);
}

constexpr BeneathLookup kBothWays[] = {BeneathLookup::kKernel, BeneathLookup::kWalk};

std::string Content(int fd) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST_F(BeneathTest, OpensPathsBelowTheRoot) {
  for (BeneathLookup lookup : kBothWays) {
    for (const char* rel : {"", ".", "dir", "dir/", "dir/file", "./dir//file", "dir/../dir/file"}) {
      SCOPED_TRACE(std::string(rel) + (lookup == BeneathLookup::kWalk ? " (walk)" : ""));
      auto [fd, err] = OpenBelowRoot(root_, rel, O_RDONLY, lookup);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(fd.Valid());
    }
    auto [fd, err] = OpenBelowRoot(root_, "dir/file", O_RDONLY | O_NOFOLLOW | O_NONBLOCK, lookup);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Content(fd.Get()), "inside");
  }
}

// Either way, a link anywhere on the path fails with ELOOP and a way above
// the root with EXDEV, whatever the caller's flags; errors name the path.
TEST_F(BeneathTest, RefusesWaysOutOfTheRoot) {
  struct Case {
    const char* rel;
    int flags;
    int err;
  } cases[] = {
      {"../secret", O_RDONLY, EXDEV},
      {"dir/../../secret", O_RDONLY, EXDEV},
      {"up/secret", O_RDONLY, ELOOP},
      {"up/secret", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"up", O_PATH | O_DIRECTORY, ELOOP},
      {"up", O_PATH, ELOOP},
      {"dir/leak", O_RDONLY, ELOOP},
      {"dir/leak", O_RDONLY | O_NOFOLLOW | O_NONBLOCK, ELOOP},
      {"dir/file/x", O_RDONLY, ENOTDIR},
      {"dir/missing", O_RDONLY, ENOENT},
  };
  for (BeneathLookup lookup : kBothWays) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.rel) + (lookup == BeneathLookup::kWalk ? " (walk)" : ""));
      auto [fd, err] = OpenBelowRoot(root_, c.rel, c.flags, lookup);
      ASSERT_TRUE(err);
      EXPECT_FALSE(fd.Valid());
      EXPECT_EQ(SysErrnoOf(err), c.err) << err.Text();
      EXPECT_NE(err.Text().find(root_ + "/" + c.rel), std::string::npos) << err.Text();
    }
  }
}

TEST_F(BeneathTest, GivesTheLinkItselfWithPathAndNoFollow) {
  for (BeneathLookup lookup : kBothWays) {
    auto [fd, err] = OpenBelowRoot(root_, "dir/leak", O_PATH | O_NOFOLLOW, lookup);
    ASSERT_FALSE(err) << err.Text();
    struct stat st {};
    ASSERT_EQ(::fstatat(fd.Get(), "", &st, AT_EMPTY_PATH), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// The fault of a kernel without openat2: a user who owns a folder on the
// path swaps a folder in the middle of it for a link to a root-only folder
// after the walk has seen it. The one-at-a-time lookup must not follow it,
// also below a folder opened before the swap.
TEST_F(BeneathTest, WalkDoesNotFollowALinkSwappedIntoTheMiddle) {
  std::filesystem::create_directories(root_ + "/home/user/docs");
  testsupport::WriteFile(root_ + "/home/user/docs/note", "mine");
  std::filesystem::create_directories(base_ + "/rootonly/docs");
  testsupport::WriteFile(base_ + "/rootonly/docs/note", "root's secret");
  ::chmod((base_ + "/rootonly").c_str(), 0700);

  auto [before, berr] = OpenBelowRoot(root_, "home/user/docs/note", O_RDONLY, BeneathLookup::kWalk);
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(Content(before.Get()), "mine");
  auto [home, herr] = OpenBelowRoot(root_, "home", O_PATH | O_DIRECTORY, BeneathLookup::kWalk);
  ASSERT_FALSE(herr) << herr.Text();

  std::filesystem::rename(root_ + "/home/user", root_ + "/home/user.old");
  std::filesystem::create_directory_symlink(base_ + "/rootonly", root_ + "/home/user");

  for (int flags : {O_RDONLY, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, O_PATH}) {
    auto [fd, err] = OpenBelowRoot(root_, "home/user/docs/note", flags, BeneathLookup::kWalk);
    ASSERT_TRUE(err) << "read through the link: " << Content(fd.Get());
    EXPECT_EQ(SysErrnoOf(err), ELOOP) << err.Text();
    auto [at, aerr] = OpenBeneathAt(home.Get(), root_ + "/home", "user/docs/note", flags, BeneathLookup::kWalk);
    ASSERT_TRUE(aerr) << "read through the link: " << Content(at.Get());
    EXPECT_EQ(SysErrnoOf(aerr), ELOOP) << aerr.Text();
  }
  // A relative link that stays inside the root is not followed either.
  std::filesystem::remove(root_ + "/home/user");
  std::filesystem::create_directory_symlink("user.old", root_ + "/home/user");
  auto [fd, err] = OpenBelowRoot(root_, "home/user/docs/note", O_RDONLY, BeneathLookup::kWalk);
  EXPECT_EQ(SysErrnoOf(err), ELOOP) << err.Text();
}

// A mount inside the root is not entered by the walk, as RESOLVE_NO_XDEV
// keeps openat2 out of it.
TEST_F(BeneathTest, WalkDoesNotCrossIntoAMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  std::filesystem::create_directories(root_ + "/mnt");
  if (::syscall(SYS_mount, "none", (root_ + "/mnt").c_str(), "tmpfs", 0UL, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  testsupport::WriteFile(root_ + "/mnt/f", "other volume");
  for (BeneathLookup lookup : kBothWays) {
    for (const char* rel : {"mnt", "mnt/f"}) {
      SCOPED_TRACE(std::string(rel) + (lookup == BeneathLookup::kWalk ? " (walk)" : ""));
      auto [fd, err] = OpenBelowRoot(root_, rel, O_RDONLY, lookup);
      EXPECT_EQ(SysErrnoOf(err), EXDEV) << err.Text();
    }
  }
  ::syscall(SYS_umount2, (root_ + "/mnt").c_str(), 0);
}

// A system that refuses openat2 with EPERM (a container's seccomp filter)
// gets the same guarantee through the walk, with one warning that names the
// cause. Exits 0 when it does; runs in a child, since the filter stays with
// the process that installs it.
[[noreturn]] void OpenUnderRefusingFilter(const std::string& root) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::_Exit(2);
  }
  testsupport::LogCapture logs;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    auto [fd, err] = OpenBelowRoot(root, "dir/file", O_RDONLY | O_NOFOLLOW);
    if (err || Content(fd.Get()) != "inside") status |= 4;
    if (SysErrnoOf(OpenBelowRoot(root, "up/secret", O_RDONLY).err) != ELOOP) status |= 8;
  }
  const auto records = logs.Records();
  if (records.size() != 1 || records[0].Flat().find("EPERM") == std::string::npos) status |= 16;
  std::_Exit(status);
}

TEST_F(BeneathTest, RefusedOpenat2FallsBackWithOneWarning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OpenUnderRefusingFilter(root_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace strova::platform::fs
