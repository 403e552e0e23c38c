#include "platform/fd_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace strova::platform {
namespace {

class FdIoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  static Deadline In(std::chrono::milliseconds d) { return Clock::now() + d; }
  int fds_[2] = {-1, -1};
};

TEST_F(FdIoTest, ReadsWhatArrivesThenEndOfFile) {
  char buf[16];
  ASSERT_EQ(WriteWithDeadline(fds_[1], "hello", std::nullopt).value, 5u);
  auto [n, err] = ReadWithDeadline(fds_[0], buf, In(std::chrono::seconds(5)));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::string(buf, n), "hello");

  ::shutdown(fds_[1], SHUT_WR);
  EXPECT_TRUE(Is(ReadWithDeadline(fds_[0], buf, std::nullopt).err, kErrEof));
}

TEST_F(FdIoTest, DeadlinesEndReadsAndWrites) {
  char buf[16];
  // Nothing to read: the deadline ends the wait, also one already passed.
  EXPECT_TRUE(Is(ReadWithDeadline(fds_[0], buf, In(std::chrono::milliseconds(20))).err, kErrTimeout));
  ASSERT_EQ(WriteWithDeadline(fds_[1], "x", std::nullopt).value, 1u);
  EXPECT_TRUE(Is(ReadWithDeadline(fds_[0], buf, Clock::now()).err, kErrTimeout));

  // A peer that reads nothing: the write stops at the deadline, counting
  // what went out.
  const std::string big(8 << 20, 'b');
  auto [done, err] = WriteWithDeadline(fds_[0], big, In(std::chrono::milliseconds(20)));
  EXPECT_TRUE(Is(err, kErrTimeout)) << err.Text();
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, big.size());
}

TEST_F(FdIoTest, WriteWaitsForRoomAndSurvivesAClosedPeer) {
  const std::string big(4 << 20, 'b');
  std::thread reader([fd = fds_[1], size = big.size()] {
    std::string got;
    char buf[65536];
    while (got.size() < size) {
      auto [n, err] = ReadWithDeadline(fd, buf, std::nullopt);
      if (err) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got.size(), size);
  });
  auto [done, err] = WriteWithDeadline(fds_[0], big, std::nullopt);
  reader.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(done, big.size());

  // No SIGPIPE: a closed peer is an error value.
  ::close(fds_[1]);
  fds_[1] = -1;
  EXPECT_TRUE(WriteWithDeadline(fds_[0], "x", std::nullopt).err);
}

}  // namespace
}  // namespace strova::platform
