/*
 * Tests the find-data helpers against real entries made in a temporary folder: FILETIME conversion
 * both ways, the attributes and reparse tag chosen from a mode, name and crossing flag, metadata
 * read through a folder descriptor, listing, file identity, and closing. The tests that touch the
 * disk first open the folder with Open and hand that descriptor and its path on, and the error
 * checks compare texts built from an operation name and the path.
 */
#include "platform/fs/find_data.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::fs {
namespace {

using testsupport::TempDir;

// One tick is 100 ns, so 1 s 123 ns is 10,000,000 + 1 ticks past kFiletimeUnixEpoch and comes back
// as 1 s 100 ns. In the same way, -1 s plus 999,999,900 ns is -100 ns, one tick before the epoch,
// and comes back with a non-negative nanosecond part.
TEST(FiletimeTest, ConvertsBothWays) {
  struct Case {
    int64_t sec, nsec;
    uint64_t ticks;
    int64_t back_nsec;  // the fraction below 100 ns is dropped
  } cases[] = {
      {0, 0, kFiletimeUnixEpoch, 0},
      {1, 123, kFiletimeUnixEpoch + 10000001, 100},
      {-1, 999999900, kFiletimeUnixEpoch - 1, 999999900},
      {-11644473600, 0, 0, 0},  // 1601-01-01
      {1700000000, 999999999, kFiletimeUnixEpoch + 17000000009999999ULL, 999999900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sec);
    EXPECT_EQ(FiletimeFromTimespec(c.sec, c.nsec), c.ticks);
    struct timespec ts = TimespecFromFiletime(c.ticks);
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.back_nsec);
  }
}

// A regular file with no write bits is READONLY, but a 0555 folder stays plain DIRECTORY. A
// leading dot adds HIDDEN, and a crossing entry keeps its type attribute and gains the mount-point
// tag.
TEST(AttributesTest, FollowTheModeTypeAndName) {
  struct Case {
    uint32_t mode;
    const char* name;
    bool crossing;
    uint32_t attrs;
    uint32_t tag;
  } cases[] = {
      {S_IFREG | 0644, "a.txt", false, FILE_ATTRIBUTE_NORMAL, 0},
      {S_IFREG | 0444, "a.txt", false, FILE_ATTRIBUTE_READONLY, 0},
      {S_IFREG | 0400, ".profile", false, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 0},
      {S_IFDIR | 0555, "dir", false, FILE_ATTRIBUTE_DIRECTORY, 0},
      {S_IFDIR | 0755, ".git", false, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0},
      {S_IFLNK | 0777, "link", false, FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
      {S_IFIFO | 0644, "fifo", false, FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_LX_FIFO},
      {S_IFSOCK | 0755, "sock", false, FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_AF_UNIX},
      {S_IFCHR | 0666, "null", false, FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_LX_CHR},
      {S_IFBLK | 0660, "sda", false, FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_LX_BLK},
      {S_IFDIR | 0755, "mnt", true, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
       IO_REPARSE_TAG_MOUNT_POINT},
      {S_IFREG | 0644, "bound", true, FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a value that no case expects shows that AttributesFor writes the tag even when
    // it is 0.
    uint32_t tag = 99;
    EXPECT_EQ(AttributesFor(c.mode, c.name, c.crossing, &tag), c.attrs);
    EXPECT_EQ(tag, c.tag);
  }
}

// The FIFO shows that StatAt reads metadata without opening the entry, and the link shows that it
// reports the link itself rather than its target.
TEST(StatAtTest, ReadsEntriesWithoutFollowingOrOpeningThem) {
  TempDir dir;
  testsupport::WriteFile(dir / "file", "12345");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  // Opening a FIFO for reading would block; reading its metadata must not.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  auto [fd, err] = Open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(err) << err.Text();
  auto [dev, derr] = DeviceOf(fd.Get(), dir.path());
  ASSERT_FALSE(derr);

  // Lambdas cannot capture structured bindings before C++20, so fd and dev are bound through named
  // references.
  auto stat = [&, &fd = fd, &dev = dev](const char* name) {
    auto [st, e] = StatAt(fd.Get(), name, name, &dev, dir / name);
    EXPECT_FALSE(e) << e.Text();
    return st;
  };
  EntryStat file = stat("file");
  EXPECT_TRUE(S_ISREG(file.mode));
  EXPECT_EQ(file.data.size, 5u);
  EXPECT_EQ(file.data.attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(file.crossing);
  EXPECT_NE(file.data.last_write_time, 0u);

  EntryStat sub = stat("sub");
  EXPECT_EQ(sub.data.size, 0u);
  EXPECT_EQ(sub.data.attributes, FILE_ATTRIBUTE_DIRECTORY);

  EntryStat link = stat("link");
  EXPECT_TRUE(S_ISLNK(link.mode));
  EXPECT_EQ(link.data.reparse_tag, IO_REPARSE_TAG_SYMLINK);

  EntryStat fifo = stat("fifo");
  EXPECT_TRUE(S_ISFIFO(fifo.mode));
  EXPECT_EQ(fifo.data.reparse_tag, IO_REPARSE_TAG_LX_FIFO);

  // For a missing entry, the error message carries the full path passed as the last argument.
  auto [missing, merr] = StatAt(fd.Get(), "missing", "missing", &dev, dir / "missing");
  ASSERT_TRUE(merr);
  EXPECT_THAT(merr.Text(), ::testing::HasSubstr(dir / "missing"));
}

// 1500 names of about 103 bytes each need several reads of the stream. The multiset keeps
// duplicates, so the size check catches an entry reported twice and the set check catches one left
// out.
TEST(ForEachDirectoryEntryTest, ListsEveryEntryOnceAcrossManyReads) {
  TempDir dir;
  std::set<std::string> want;
  // Long names so the listing needs several reads of the directory stream.
  for (int i = 0; i < 1500; ++i) {
    std::string name = std::to_string(i) + std::string(100, 'x');
    testsupport::WriteFile(dir / name, "x");
    want.insert(name);
  }
  auto [fd, err] = Open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(err);
  std::multiset<std::string> got;
  Error lerr = ForEachDirectoryEntry(fd.Get(), dir.path(), [&](std::string_view name) { got.emplace(name); });
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());
}

TEST(ForEachDirectoryEntryTest, EmptyFolderListsNothing) {
  TempDir dir;
  auto [fd, err] = Open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(err);
  int calls = 0;
  // An empty folder still holds . and .., so no call at all shows that both are left out.
  EXPECT_FALSE(ForEachDirectoryEntry(fd.Get(), dir.path(), [&](std::string_view) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

// O_RDONLY and O_PATH descriptors of the same folder give the same id. A new folder made under the
// old name after a rename gives a different one.
TEST(FileIdOfTest, TellsAFolderFromTheOneThatTookItsName) {
  TempDir dir;
  const std::string sub = dir / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  auto [listed, lerr] = Open(sub, O_RDONLY | O_DIRECTORY);
  auto [path_only, perr] = Open(sub, O_PATH | O_DIRECTORY);
  ASSERT_FALSE(lerr || perr);
  auto [a, aerr] = FileIdOf(listed.Get(), sub);
  auto [b, berr] = FileIdOf(path_only.Get(), sub);
  ASSERT_FALSE(aerr || berr);
  EXPECT_EQ(a, b);

  ASSERT_EQ(::rename(sub.c_str(), (dir / "old").c_str()), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  auto [now, nerr] = Open(sub, O_PATH | O_DIRECTORY);
  ASSERT_FALSE(nerr);
  auto [c, cerr] = FileIdOf(now.Get(), sub);
  ASSERT_FALSE(cerr);
  EXPECT_NE(a, c);

  // An invalid descriptor fails with the stat error text, which names the path passed in.
  auto [none, err] = FileIdOf(-1, sub);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "stat " + sub + ": Bad file descriptor");
}

TEST(CloseTest, ClosesNowAndReportsAFailedClose) {
  TempDir dir;
  auto [fd, err] = Open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(err);
  const int raw = fd.Get();
  // Close takes the UniqueFd by move and closes it at once; fcntl then failing on the raw number
  // proves this.
  EXPECT_FALSE(Close(std::move(fd), dir.path()));
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

  // A descriptor someone else already closed: the failure names the file.
  auto [again, aerr] = Open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(aerr);
  // Closing behind the wrapper makes Close's own close fail with EBADF, and that failure is
  // reported with the path.
  ASSERT_EQ(::close(again.Get()), 0);
  Error cerr = Close(std::move(again), dir.path());
  ASSERT_TRUE(cerr);
  EXPECT_EQ(cerr.Text(), "close " + dir.path() + ": Bad file descriptor");
  // An empty UniqueFd closes without error.
  EXPECT_FALSE(Close(UniqueFd(), dir.path()));
}

}  // namespace
}  // namespace strova::platform::fs
