#include "platform/netproxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace strova::platform::netproxy {
namespace {

// Both ends of a TCP connection on 127.0.0.1; `ours` never blocks when
// asked, as the dialed connections of a relay never do. Small buffers make a
// peer that reads nothing hold writes up soon.
struct TcpPair {
  explicit TcpPair(bool nonblocking, bool small_buffers = false) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    int small = 4096;
    if (small_buffers) ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int rc = ::connect(ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
    theirs = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (small_buffers) ::setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::close(listener);
    conn = NewFdConn(ours);
  }
  ~TcpPair() {
    conn.reset();
    ::close(theirs);
  }

  int ours = -1;
  int theirs = -1;
  std::unique_ptr<Conn> conn;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

std::string ReadAll(int fd, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    ssize_t r = ::read(fd, got.data() + have, n - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

// A connection moves bytes through a relay's pipe as it reads and writes
// them, with the same deadlines, end and errors: spliced on a socket that
// never blocks, copied on one that may.
TEST(ConnPipeTest, MovesWhatReadAndWriteWouldWithTheirDeadlinesAndErrors) {
  for (bool nonblocking : {true, false}) {
    SCOPED_TRACE(nonblocking ? "spliced" : "copied");
    {
      TcpPair pair(nonblocking);
      RelayPipe pipe(1 << 20);
      ASSERT_TRUE(pipe.Ok());
      ASSERT_EQ(::send(pair.theirs, "hello", 5, MSG_NOSIGNAL), 5);
      auto [n, err] = pair.conn->ReadToPipe(pipe.In(), pipe.size());
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(n, 5u);
      EXPECT_EQ(ReadAll(pipe.Out(), 5), "hello");

      ::shutdown(pair.theirs, SHUT_WR);
      EXPECT_TRUE(Is(pair.conn->ReadToPipe(pipe.In(), pipe.size()).err, kErrEof));
    }
    {
      TcpPair pair(nonblocking);
      RelayPipe pipe(1 << 20);
      (void)pair.conn->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
      EXPECT_TRUE(Is(pair.conn->ReadToPipe(pipe.In(), pipe.size()).err, kErrTimeout));
      (void)pair.conn->SetReadDeadline(std::nullopt);
      // A reader woken by Close is told so, whatever the socket said.
      std::thread closer([&] { (void)pair.conn->Close(); });
      closer.join();
      EXPECT_TRUE(Is(pair.conn->ReadToPipe(pipe.In(), pipe.size()).err, kErrClosed));
    }
    {
      // More than the pipe holds at once, fed while it is written: every
      // byte arrives, in order.
      TcpPair pair(nonblocking);
      RelayPipe pipe(1 << 20);
      const std::string data = Pattern(3 * pipe.size() + 12345);
      std::thread feed([&] {
        for (size_t put = 0; put < data.size();) {
          ssize_t w = ::write(pipe.In(), data.data() + put, data.size() - put);
          if (w <= 0) return;
          put += static_cast<size_t>(w);
        }
      });
      std::string got;
      std::thread drain([&] { got = ReadAll(pair.theirs, data.size()); });
      auto [n, err] = pair.conn->WriteFromPipe(pipe.Out(), data.size());
      feed.join();
      drain.join();
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(n, data.size());
      EXPECT_TRUE(got == data);
    }
    {
      // A peer that reads nothing: the write deadline ends the write, and
      // the count says how much went.
      TcpPair pair(nonblocking, true);
      RelayPipe pipe(1 << 20);
      const std::string data = Pattern(pipe.size());
      ASSERT_EQ(::write(pipe.In(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
      (void)pair.conn->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(20));
      auto [n, err] = pair.conn->WriteFromPipe(pipe.Out(), data.size());
      EXPECT_TRUE(Is(err, kErrTimeout)) << err.Text();
      EXPECT_LT(n, data.size());
    }
  }
}

}  // namespace
}  // namespace strova::platform::netproxy
