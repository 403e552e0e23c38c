/*
 * Checks LockFolder on a temporary folder. The lock file is made 0600 and holds the caller's ID,
 * and a second taker is refused with that ID in the message until the first lock is dropped. Links
 * and FIFOs are refused, and a wider mode is narrowed.
 */
#include "platform/fs/folder_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::fs {
namespace {

TEST(FolderLockTest, OneHolderAtATimeNamedToTheOthers) {
  testsupport::TempDir tmp("strova-lock");
  const std::string dir = tmp.path();
  auto [first, err] = LockFolder(dir, "agent.lock");
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/agent.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testsupport::ReadAll(std::filesystem::path(dir + "/agent.lock")), std::to_string(::getpid()) + "\n");

  // flock locks an open file, so a second open in this process is refused
  // as another process's is.
  auto [second, serr] = LockFolder(dir, "agent.lock");
  ASSERT_TRUE(serr);
  EXPECT_TRUE(Is(serr, kErrFolderLocked));
  EXPECT_EQ(serr.Text(), "lock " + dir + "/agent.lock is held by process " + std::to_string(::getpid()));

  // Dropping the FolderLock releases the flock, so the same name can be taken again.
  first.reset();
  auto [third, terr] = LockFolder(dir, "agent.lock");
  EXPECT_FALSE(terr) << terr.Text();
}

TEST(FolderLockTest, OnlyARegularFileOfItsOwnIsTaken) {
  testsupport::TempDir tmp("strova-lock");
  const std::string dir = tmp.path();
  testsupport::WriteFile(dir + "/target", "");
  std::filesystem::create_symlink(dir + "/target", dir + "/link.lock");
  ASSERT_EQ(::mkfifo((dir + "/fifo.lock").c_str(), 0600), 0);
  // A link and a FIFO both fail, but not as a held lock, so they cannot be taken for another
  // holder.
  for (const char* name : {"link.lock", "fifo.lock"}) {
    auto [lock, err] = LockFolder(dir, name);
    EXPECT_TRUE(err) << name;
    EXPECT_FALSE(Is(err, kErrFolderLocked)) << err.Text();
  }
  // A wider mode left behind is made owner-only again.
  testsupport::WriteFile(dir + "/wide.lock", "");
  ASSERT_EQ(::chmod((dir + "/wide.lock").c_str(), 0644), 0);
  auto [lock, err] = LockFolder(dir, "wide.lock");
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/wide.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace strova::platform::fs
