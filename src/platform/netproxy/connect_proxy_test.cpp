/*
 * Tests the proxy from a channel's side: each test registers its own routes, opens a plain
 * loopback socket to the proxy, sends a CONNECT head and checks the status line, the relayed bytes
 * or the cause kept for the route. ConnectTo, Exchange and ConnectThrough play the channel;
 * HeaderLine turns a route's header into the form an HTTP request carries. The proxy is shared by
 * the process and stops with its last route, so the routes a test holds keep one proxy alive for
 * that test, and StopsWithTheLastRoute relies on no other route outliving its scope.
 */
#include "platform/netproxy/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "testsupport/loopback_server.h"

namespace strova::platform::netproxy {
namespace {

// Echoes what it receives, one connection at a time.
class EchoServer : public testsupport::LoopbackServer {
 public:
  // Serves each accepted connection until its peer ends it, then accepts the next; the loop ends
  // once accept fails.
  EchoServer()
      : LoopbackServer([](int fd) {
          for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            for (;;) {
              ssize_t n = ::recv(c, buf, sizeof buf, 0);
              if (n <= 0) break;
              ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
            ::close(c);
          }
        }) {}
};

int ConnectTo(const std::string& address) {
  std::string host, port;
  EXPECT_TRUE(SplitHostPort(address, &host, &port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request head and returns the status line of the answer.
std::string Exchange(int fd, const std::string& head) {
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
  return got.substr(0, got.find("\r\n"));
}

std::string HeaderLine(const ProxyRoute& route) {
  // gRPC writes "Name:value"; HTTP wants "Name: value", both are read.
  std::string h = route.ConnectHeader();
  // For example "Proxy-Authorization:Basic abc" becomes "Proxy-Authorization: Basic abc\r\n"; the
  // proxy trims blanks around the value, so either spacing authorizes.
  return h.substr(0, h.find(':')) + ": " + h.substr(h.find(':') + 1) + "\r\n";
}

TEST(ConnectProxyTest, TunnelsThroughTheRoutesDialer) {
  EchoServer echo;
  std::mutex mu;
  std::vector<std::string> dialed;
  // The dial runs on a tunnel thread, so the addresses it records are guarded by mu.
  auto [route, err] = RegisterRoute([&](const Ctx& ctx, const std::string& address) {
    {
      std::lock_guard lock(mu);
      dialed.push_back(address);
    }
    return DialTcp(ctx, address);
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(route->ProxyAddress().starts_with("127.0.0.1:"));

  int fd = ConnectTo(route->ProxyAddress());
  ASSERT_GE(fd, 0);
  std::string target = StrFormat("127.0.0.1:%d", echo.Port());
  // The proxy reads only Proxy-Authorization from the headers; Host is there as a real client
  // would send it.
  EXPECT_EQ(Exchange(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                             HeaderLine(*route) + "\r\n"),
            "HTTP/1.1 200 Connection established");
  ::send(fd, "ping", 4, MSG_NOSIGNAL);
  char buf[4] = {0};
  size_t got = 0;
  while (got < 4) {
    ssize_t n = ::recv(fd, buf + got, 4 - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(fd);
  std::lock_guard lock(mu);
  // One dial, with the target exactly as requested: it already names a port, so none is added.
  EXPECT_EQ(dialed, std::vector<std::string>{target});
}

// A dialed connection without a socket of its own: the relay copies
// through a buffer for it.
class SocketlessConn : public Conn {
 public:
  // Every override passes straight to inner_, so reads, writes, deadlines and close behave as the
  // dialed TCP connection's do.
  explicit SocketlessConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<size_t> Read(std::span<char> p) override { return inner_->Read(p); }
  Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Result<size_t> Write(std::string_view p) override { return inner_->Write(p); }

 private:
  std::unique_ptr<Conn> inner_;
};

// Megabytes each way arrive whole and in order, spliced through the relay's
// pipes or copied for a connection that has no socket.
TEST(ConnectProxyTest, RelaysLargeStreamsBothWaysIntact) {
  for (bool socketless : {false, true}) {
    SCOPED_TRACE(socketless ? "copied" : "spliced");
    EchoServer echo;
    auto [route, err] = RegisterRoute([socketless](const Ctx& ctx, const std::string& address)
                                          -> Result<std::unique_ptr<Conn>> {
      auto [conn, derr] = DialTcp(ctx, address);
      if (derr || !socketless) return {std::move(conn), derr};
      return std::unique_ptr<Conn>(std::make_unique<SocketlessConn>(std::move(conn)));
    });
    ASSERT_FALSE(err) << err.Text();
    int fd = ConnectTo(route->ProxyAddress());
    ASSERT_GE(fd, 0);
    std::string target = StrFormat("127.0.0.1:%d", echo.Port());
    ASSERT_EQ(Exchange(fd, "CONNECT " + target + " HTTP/1.1\r\n" + HeaderLine(*route) + "\r\n"),
              "HTTP/1.1 200 Connection established");
    // 5 MiB is five times the relay pipe's 1 MiB, so each pipe fills and empties many times; the i
    // / 65521 term keeps a repeated or shifted chunk from matching the data.
    std::string data(5 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 65521) & 0xff);
    // Sending on its own thread is needed: the echo returns bytes while they arrive, and writing
    // all 5 MiB before reading would fill the socket buffers both ways and stall.
    std::thread sender([&] {
      for (size_t put = 0; put < data.size();) {
        ssize_t n = ::send(fd, data.data() + put, data.size() - put, MSG_NOSIGNAL);
        if (n <= 0) return;
        put += static_cast<size_t>(n);
      }
    });
    std::string got(data.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    sender.join();
    ::close(fd);
    EXPECT_EQ(have, data.size());
    EXPECT_TRUE(got == data);
  }
}

// Sends a CONNECT for `target` through `route` and returns the whole answer
// up to the end of its body (or of the connection).
std::string ConnectThrough(const ProxyRoute& route, const std::string& target) {
  int fd = ConnectTo(route.ProxyAddress());
  EXPECT_GE(fd, 0);
  const std::string head = "CONNECT " + target + " HTTP/1.1\r\n" + HeaderLine(route) + "\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A dial that fails is answered with an HTTP error status and its cause
// before the channel's attempt ends (a dial that takes too long with 504),
// and each route keeps its own cause, naming the service's address.
TEST(ConnectProxyTest, FailedDialsAreAnsweredWithTheirCausePerRoute) {
  // Short limits keep the test fast and fix the texts checked below: "100ms" for the dial, "200ms"
  // for the answer.
  RouteTimeouts quick;
  quick.dial = std::chrono::milliseconds(100);
  quick.answer = std::chrono::milliseconds(200);
  auto [refused, err] = RegisterRoute(DialTcp, quick);
  ASSERT_FALSE(err) << err.Text();
  auto [hanging, err2] = RegisterRoute(
      [](const Ctx& ctx, const std::string&) -> Result<std::unique_ptr<Conn>> {
        // Returns only when the proxy's dial context expires after 100ms, so the proxy reports a
        // timed-out dial and answers 504.
        ctx->Wait();  // a service whose address answers no SYN
        return ctx->Err();
      },
      quick);
  ASSERT_FALSE(err2) << err2.Text();
  // Accepts TCP and never answers.
  testsupport::LoopbackServer silent([](int fd) {
    std::vector<int> held;
    // Accepted connections are held open, never read or written, until the listener stops
    // accepting.
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) held.push_back(c);
    for (int c : held) ::close(c);
  });
  auto [quiet, err3] = RegisterRoute(DialTcp, quick);
  ASSERT_FALSE(err3) << err3.Text();

  // A route has no cause before its first tunnel.
  EXPECT_EQ(refused->DialFailure(), "");
  // Nothing listens on port 1 of the loopback, so the dial is refused; ConnectThrough reads until
  // the proxy shuts the connection down after the body.
  std::string answer = ConnectThrough(*refused, "127.0.0.1:1");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nconnect to 127.0.0.1:1: dial tcp: Connection refused")) << answer;

  answer = ConnectThrough(*hanging, "service.test:443");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("connect to service.test:443: dial tcp: no answer within 100ms")) << answer;

  const std::string silent_address = StrFormat("127.0.0.1:%d", silent.Port());
  // Here the dial succeeds, so 200 comes first; the answer deadline, 200ms after the request, then
  // ends the tunnel and ConnectThrough returns.
  answer = ConnectThrough(*quiet, silent_address);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection established\r\n\r\n")) << answer;

  // Each route holds the cause of its own latest tunnel only.
  EXPECT_EQ(refused->DialFailure(), "connect to 127.0.0.1:1: dial tcp: Connection refused");
  EXPECT_EQ(hanging->DialFailure(), "connect to service.test:443: dial tcp: no answer within 100ms");
  EXPECT_EQ(quiet->DialFailure(),
            "connect to " + silent_address + ": no answer within 200ms (the service accepted the connection)");
}

TEST(ConnectProxyTest, RefusesWhatItShouldNotServe) {
  std::atomic<int> dials{0};
  std::vector<std::string> targets;
  std::mutex mu;
  auto [route, err] = RegisterRoute([&](const Ctx&, const std::string& address)
                                        -> Result<std::unique_ptr<Conn>> {
    ++dials;
    std::lock_guard lock(mu);
    targets.push_back(address);
    // Every dial fails, so a request that gets past all checks is answered 502.
    return Error::New("unreachable");
  });
  ASSERT_FALSE(err);
  auto [other, err2] = RegisterRoute(DialTcp);
  ASSERT_FALSE(err2);
  EXPECT_EQ(other->ProxyAddress(), route->ProxyAddress());  // one proxy per process
  // Route ids differ, so each route's credential differs while both share the address.
  EXPECT_NE(other->ConnectHeader(), route->ConnectHeader());

  const std::string good = HeaderLine(*route);
  struct Case {
    std::string name;
    std::string head;
    std::string want;
  } cases[] = {
      {"no credentials", "CONNECT example.test:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"wrong secret", "CONNECT example.test:443 HTTP/1.1\r\nProxy-Authorization: Basic "
                       "eDp5\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"other method", "GET http://example.test/ HTTP/1.1\r\n" + good + "\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"not http", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"dial failure", "CONNECT example.test HTTP/1.1\r\n" + good + "\r\n",
       "HTTP/1.1 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    int fd = ConnectTo(route->ProxyAddress());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, c.head), c.want) << c.name;
    ::close(fd);
  }
  // Only the last case reaches the dial: the first two stop at 407, GET passes authorization but
  // stops at 405, and "HELLO" has no HTTP version and stops at 400.
  EXPECT_EQ(dials.load(), 1);
  // A target without a port is dialed on the TLS port.
  std::lock_guard lock(mu);
  // "example.test" had no port, so the proxy dialed "example.test:443".
  EXPECT_EQ(targets, std::vector<std::string>{"example.test:443"});
}

TEST(ConnectProxyTest, BoundsTheNumberOfTunnels) {
  auto [route, err] = RegisterRoute(
      [](const Ctx&, const std::string&) -> Result<std::unique_ptr<Conn>> {
        return Error::New("unreachable");
      });
  ASSERT_FALSE(err);
  const std::string request = "CONNECT example.test:443 HTTP/1.1\r\n" + HeaderLine(*route) + "\r\n";
  // Connections that never send their request hold their tunnels.
  std::vector<int> idle;
  // Each idle connection keeps a tunnel thread waiting in ReadHead, up to its 10-second limit, so
  // none is reaped while the test runs.
  for (size_t i = 0; i < kMaxProxyTunnels; ++i) {
    int fd = ConnectTo(route->ProxyAddress());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  int extra = ConnectTo(route->ProxyAddress());
  ASSERT_GE(extra, 0);
  // Connection number 257 is closed by the accept loop without an answer, so Exchange returns an
  // empty string.
  EXPECT_EQ(Exchange(extra, request), "");
  ::close(extra);
  // The tunnels already open are still served.
  EXPECT_EQ(Exchange(idle.back(), request), "HTTP/1.1 502 Bad Gateway");
  for (int fd : idle) ::close(fd);
}

TEST(ConnectProxyTest, StopsWithTheLastRoute) {
  std::string address;
  int idle = -1;
  {
    auto [route, err] = RegisterRoute(DialTcp);
    ASSERT_FALSE(err);
    address = route->ProxyAddress();
    idle = ConnectTo(address);
    ASSERT_GE(idle, 0);  // an idle client does not keep the proxy from stopping
  }
  // Releasing the route stopped the proxy: its listener is closed, so the connect fails. Stop shut
  // down the idle connection's socket, so its tunnel did not hold the release for the 10-second
  // head limit.
  EXPECT_EQ(ConnectTo(address), -1);
  ::close(idle);
}

// A bare "::1" with several colons is taken whole as a host, an empty port after a colon fails,
// and an unclosed bracket fails.
TEST(SplitHostPortTest, Forms) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"example.test:443", "example.test", "443", true},
      {"example.test", "example.test", "", true},
      {"[::1]:8443", "::1", "8443", true},
      {"[::1]", "::1", "", true},
      {"::1", "::1", "", true},
      {"host:", "host", "", false},
      {"[::1", "", "", false},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.in, &host, &port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace strova::platform::netproxy
