#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::pipe {
namespace {

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    opts_.path = dir_ + "/tray.sock";
    opts_.group = "strova-no-such-group-for-tests";
  }

  testsupport::TempDir tmp_{"strova-pipe"};
  std::string dir_;
  ListenOptions opts_;
};

int Dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(PipeTest, SocketIsGroupRestricted) {
  auto [l, err] = Listener::Listen(opts_);
  ASSERT_FALSE(err) << err.Text();
  struct stat st;
  ASSERT_EQ(lstat(opts_.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());  // the named group does not exist
  l->Close();
  EXPECT_FALSE(std::filesystem::exists(opts_.path));
}

TEST_F(PipeTest, OnlyTheFirstInstanceServes) {
  auto [first, err] = Listener::Listen(opts_);
  ASSERT_FALSE(err) << err.Text();
  auto [second, err2] = Listener::Listen(opts_);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Text(), opts_.path + " is already served by another process");
  // The second attempt must not disturb the first one's socket.
  int c = Dial(opts_.path);
  EXPECT_GE(c, 0);
  if (c >= 0) close(c);

  first.reset();
  auto [third, err3] = Listener::Listen(opts_);
  EXPECT_FALSE(err3) << err3.Text();
}

TEST_F(PipeTest, StaleSocketIsReplaced) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, opts_.path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  close(s);  // leaves the socket file behind, as a crash would

  auto [l, err] = Listener::Listen(opts_);
  ASSERT_FALSE(err) << err.Text();
  int c = Dial(opts_.path);
  EXPECT_GE(c, 0);
  if (c >= 0) close(c);
}

TEST_F(PipeTest, OtherFilesAreNotReplaced) {
  testsupport::WriteFile(opts_.path, "keep");
  auto [l, err] = Listener::Listen(opts_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "refusing to replace " + opts_.path + ": not a socket");
  EXPECT_EQ(testsupport::ReadAll(opts_.path), "keep");
}

// A socket path must fit a Unix socket address: 107 bytes at most. A
// longer one is refused with an error that says so, not bound cut short.
TEST_F(PipeTest, SocketPathLengthLimit) {
  const std::string base = dir_ + "/";
  ListenOptions opts = opts_;
  opts.path = base + std::string(107 - base.size(), 's');
  ASSERT_EQ(opts.path.size(), 107u);
  auto [fits, err] = Listener::Listen(opts);
  ASSERT_FALSE(err) << err.Text();
  fits->Close();

  opts.path += "s";
  auto [none, lerr] = Listener::Listen(opts);
  ASSERT_TRUE(lerr);
  EXPECT_EQ(lerr.Text(), "invalid socket path: " + opts.path + " is longer than 107 bytes");
}

TEST_F(PipeTest, AcceptEndsWithTheContext) {
  auto [l, err] = Listener::Listen(opts_);
  ASSERT_FALSE(err) << err.Text();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] { cancel(); });
  auto [conn, aerr] = l->Accept(ctx);
  t.join();
  EXPECT_TRUE(Is(aerr, kErrCanceled));
  EXPECT_EQ(conn, nullptr);

  // A later accept under a live context still works.
  int c = Dial(opts_.path);
  ASSERT_GE(c, 0);
  auto [conn2, aerr2] = l->Accept(Background());
  EXPECT_FALSE(aerr2) << aerr2.Text();
  EXPECT_NE(conn2, nullptr);
  close(c);
}

// One thread's view of a listener and its connections: a client waiting
// to be accepted, a connection's request, and the context's end each end a
// wait; reads and writes that do not wait say when there is nothing yet.
TEST_F(PipeTest, PollerReportsWhatIsReady) {
  auto [l, err] = Listener::Listen(opts_);
  ASSERT_FALSE(err) << err.Text();
  auto [ctx, cancel] = WithCancel(Background());
  auto [poller, perr] = Poller::New(ctx, *l);
  ASSERT_FALSE(perr) << perr.Text();
  std::vector<uint64_t> ready;
  const auto in_time = [] { return Clock::now() + std::chrono::seconds(30); };

  // Nothing is ready: the wait ends at its time.
  ASSERT_FALSE(poller->Wait(Clock::now() + std::chrono::milliseconds(20), ready));
  EXPECT_TRUE(ready.empty());
  auto [none, nerr] = l->TryAccept();
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(none, nullptr);

  int c = Dial(opts_.path);
  ASSERT_GE(c, 0);
  ASSERT_FALSE(poller->Wait(in_time(), ready));
  EXPECT_EQ(ready, std::vector<uint64_t>{Poller::kListenerKey});
  auto [conn, aerr] = l->TryAccept();
  ASSERT_FALSE(aerr) << aerr.Text();
  ASSERT_NE(conn, nullptr);
  char buf[16];
  EXPECT_TRUE(Is(conn->ReadNow(buf, sizeof buf).err, kErrNotReady));

  ASSERT_FALSE(poller->Watch(*conn, 7, Poller::Want::kInput));
  ASSERT_EQ(write(c, "ping", 4), 4);
  ASSERT_FALSE(poller->Wait(in_time(), ready));
  EXPECT_EQ(ready, std::vector<uint64_t>{7});
  auto [n, rerr] = conn->ReadNow(buf, sizeof buf);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(std::string(buf, n), "ping");

  // A write that does not wait takes what fits and leaves the rest.
  const std::string big(8 << 20, 'x');
  auto [written, werr] = conn->WriteNow(big);
  ASSERT_FALSE(werr) << werr.Text();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  ASSERT_FALSE(poller->Watch(*conn, 7, Poller::Want::kRoom));
  // The client takes what was written, which makes room.
  std::vector<char> sink(1 << 20);
  while (recv(c, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
  ASSERT_FALSE(poller->Wait(in_time(), ready));
  EXPECT_EQ(ready, std::vector<uint64_t>{7});

  std::thread t([cancel = cancel] { cancel(); });
  ASSERT_FALSE(poller->Watch(*conn, 7, Poller::Want::kInput));
  ASSERT_FALSE(poller->Wait(std::nullopt, ready));
  t.join();
  EXPECT_TRUE(ready.empty());
  close(c);
}

TEST_F(PipeTest, ReadWriteDeadlineAndEnd) {
  auto [l, err] = Listener::Listen(opts_);
  ASSERT_FALSE(err) << err.Text();
  int c = Dial(opts_.path);
  ASSERT_GE(c, 0);
  auto [conn, aerr] = l->Accept(Background());
  ASSERT_FALSE(aerr) << aerr.Text();

  ASSERT_EQ(write(c, "ping", 4), 4);
  char buf[16];
  auto [n, rerr] = conn->Read(buf, sizeof buf);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(std::string(buf, n), "ping");

  ASSERT_FALSE(conn->Write("pong").err);
  ASSERT_EQ(read(c, buf, sizeof buf), 4);

  // Nothing more arrives: the deadline ends the read.
  ASSERT_FALSE(conn->SetDeadline(Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_TRUE(Is(conn->Read(buf, sizeof buf).err, kErrTimeout));

  ASSERT_FALSE(conn->SetDeadline(Clock::now() + std::chrono::seconds(60)));
  close(c);
  // The end of a connection is the end every reader reports.
  EXPECT_TRUE(Is(conn->Read(buf, sizeof buf).err, strova::kErrEof));
  // Writing to a closed peer fails instead of raising SIGPIPE.
  EXPECT_TRUE(conn->Write(std::string(1 << 20, 'x')).err);
}

}  // namespace
}  // namespace strova::platform::pipe
