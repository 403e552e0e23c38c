// The throttled connection reached through the process's CONNECT proxy, as
// gRPC channels use it, while another local user tries to starve the proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/text.h"
#include "platform/netproxy/connect_proxy.h"
#include "sinkkit/throttled_conn.h"
#include "testsupport/loopback_server.h"

namespace strova::sinkkit {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kIdle = 300;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int PortOf(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// Reads `want` bytes from one connection, then answers "k".
class SinkServer : public testsupport::LoopbackServer {
 public:
  explicit SinkServer(size_t want)
      : LoopbackServer([want](int fd) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) return;
          char buf[65536];
          size_t got = 0;
          while (got < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          if (got == want) ::send(c, "k", 1, MSG_NOSIGNAL);
          ::close(c);
        }) {}
};

// In a child process running as an unprivileged user: opens kIdle idle
// connections to the proxy, reports that on `ready`, then counts how many the
// proxy closes within five seconds and reports the count; keeps them open
// until `hold` is closed. Only system calls here, as befits a forked child.
[[noreturn]] void IdleConnectionsChild(int port, int ready, int hold) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    ::_exit(77);
  }
  static int fds[kIdle];
  const sockaddr_in addr = Loopback(port);
  for (int& fd : fds) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(2);
    }
  }
  char one = 1;
  if (::write(ready, &one, 1) != 1) ::_exit(3);
  static bool closed[kIdle];
  int32_t count = 0;
  timespec start{}, now{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (count < kIdle) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= 5) break;
    for (int i = 0; i < kIdle; ++i) {
      if (closed[i]) continue;
      pollfd p{fds[i], POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::recv(fds[i], &c, 1, MSG_DONTWAIT) <= 0) {
        closed[i] = true;
        ++count;
      }
    }
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  if (::write(ready, &count, sizeof count) != sizeof count) ::_exit(3);
  char c;
  while (::read(hold, &c, 1) > 0) {
  }
  ::_exit(0);
}

// Another local user's idle connections must neither take the proxy's
// tunnel slots nor delay the agent's throttled transfer; the proxy closes
// them at once.
TEST(ThrottledProxyTest, OtherUsersIdleConnectionsDoNotStarveTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  constexpr int64_t kLimit = 1 << 20;  // bytes per second
  constexpr size_t kSize = 256 * 1024;
  SinkServer sink(kSize);
  auto [route, err] = platform::netproxy::RegisterRoute(GetThrottledDialer([] { return kLimit; }));
  ASSERT_FALSE(err) << err.Text();
  const int proxy_port = PortOf(route->ProxyAddress());

  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    IdleConnectionsChild(proxy_port, ready[1], hold[0]);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char one = 0;
  ssize_t r = ::read(ready[0], &one, 1);
  if (r != 1) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      GTEST_SKIP() << "cannot run a child as an unprivileged user";
    }
    FAIL() << "the unprivileged child failed to connect (status " << status << ")";
  }

  // The agent's own tunnel, behind the other user's connections.
  const auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(proxy_port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string target = StrFormat("127.0.0.1:%d", sink.Port());
  std::string header = route->ConnectHeader();
  header.insert(header.find(':') + 1, " ");
  const std::string head =
      "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + header + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) {
    answer.push_back(c);
  }
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 Connection established");
  const std::string data(kSize, 'x');
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(sent, kSize);
  char reply = 0;
  EXPECT_EQ(::recv(fd, &reply, 1, 0), 1);
  EXPECT_EQ(reply, 'k');
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  // At its rate: never faster than the limit allows beyond one burst.
  EXPECT_GE(seconds, static_cast<double>(kSize - static_cast<size_t>(BurstForLimit(kLimit))) /
                         static_cast<double>(kLimit));

  int32_t closed = -1;
  EXPECT_EQ(::read(ready[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
  EXPECT_EQ(closed, kIdle) << "the other user's connections were not all closed at once";
  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace strova::sinkkit
