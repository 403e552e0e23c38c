#include "platform/netproxy/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base64.h"
#include "core/text.h"
#include "platform/netproxy/socket_owner.h"
#include "log/log.h"

namespace strova::platform::netproxy {
namespace {

constexpr size_t kMaxRequestHead = 8192;
constexpr auto kRequestHeadTimeout = std::chrono::seconds(10);
constexpr size_t kRelayBuffer = 64 * 1024;
// What a relay's pipe holds at most, where the system allows: the 2 MB
// requests of a backup pass in two moves.
constexpr size_t kRelayPipe = 1 << 20;

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a supported kernel once seeded; stay safe.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return HexEncode(raw);
}

// The process's proxy secret, made once.
const std::string& ProcessSecret() {
  static const std::string kSecret = RandomHex(16);
  return kSecret;
}

// Constant-time comparison of two secrets.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Blocks SIGPIPE on the calling thread, which lives as long as its tunnel:
// a splice into a socket whose peer is gone raises it, and no flag turns
// that off as MSG_NOSIGNAL does for send. A signal left pending is dropped
// with the thread.
void BlockPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One direction of a tunnel. The bytes move through a pipe inside the
// kernel, never through a buffer of ours, which halves what relaying costs
// the agent per byte; without a pipe (out of descriptors, or a kernel that
// cannot splice these sockets) they are copied through a buffer.
class Carrier {
 public:
  Carrier() : pipe_(kRelayPipe) {
    if (!pipe_.Ok()) UseBuffer();
  }

  // From the service: as Conn::Read.
  Result<size_t> From(Conn& upstream) {
    if (pipe_.Ok()) return upstream.ReadToPipe(pipe_.In(), pipe_.size());
    return upstream.Read(std::span<char>(buf_.data(), buf_.size()));
  }

  // From the channel's socket, waiting for it: the count, 0 at its end,
  // -1 on a failure.
  ssize_t From(int fd) {
    for (;;) {
      ssize_t n = pipe_.Ok() ? ::splice(fd, nullptr, pipe_.In(), nullptr, pipe_.size(), SPLICE_F_MOVE)
                             : ::recv(fd, buf_.data(), buf_.size(), 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      // Nothing was taken yet.
      if (pipe_.Ok() && errno == EINVAL) {
        UseBuffer();
        continue;
      }
      return -1;
    }
  }

  // The `n` bytes just taken, to the service.
  bool To(Conn& upstream, size_t n) {
    if (pipe_.Ok()) return !upstream.WriteFromPipe(pipe_.Out(), n).err;
    return !upstream.Write(std::string_view(buf_.data(), n)).err;
  }

  // The `n` bytes just taken, to the channel's socket.
  bool To(int fd, size_t n) {
    if (!pipe_.Ok()) return WriteAllFd(fd, std::string_view(buf_.data(), n));
    while (n > 0) {
      ssize_t m = ::splice(pipe_.Out(), nullptr, fd, nullptr, n, SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      n -= static_cast<size_t>(m);
    }
    return true;
  }

 private:
  void UseBuffer() {
    pipe_.Close();
    buf_.resize(kRelayBuffer);
  }

  RelayPipe pipe_;
  std::string buf_;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct ConnectRequest {
  std::string method;
  std::string target;
  std::string authorization;  // value of Proxy-Authorization
};

bool ParseRequestHead(std::string_view head, ConnectRequest* req) {
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    if (AsciiLower(TrimBlanks(h.substr(0, colon))) == "proxy-authorization") {
      req->authorization = std::string(TrimBlanks(h.substr(colon + 1)));
    }
  }
  return true;
}

// Ends a tunnel's upstream side. The tunnel is over whether or not the close
// succeeds, and nobody is left to be told it failed.
void EndUpstream(Conn& upstream) { (void)upstream.Close(); }

}  // namespace

// A route's dial function and what its latest tunnel learnt.
struct RouteState {
  DialFunc dial;
  RouteTimeouts timeouts;
  mutable std::mutex mu;
  std::string failure;  // guarded by mu

  void SetFailure(std::string text) {
    std::lock_guard lock(mu);
    failure = std::move(text);
  }
};

// One proxy per process; owned by the routes.
class ConnectProxy {
 public:
  ~ConnectProxy() { Stop(); }

  Error Start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return Error::FromErrno(errno, "proxy socket: ");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return Error::FromErrno(errno, "proxy listen: ");
    }
    address_ = StrFormat("127.0.0.1:%u", ntohs(addr.sin_port));
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return Error::FromErrno(errno, "proxy eventfd: ");
    auto [stop_ctx, cancel] = WithCancel(Background());
    stop_ctx_ = stop_ctx;
    cancel_ = cancel;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return Error();
  }

  const std::string& address() const { return address_; }

  std::string AddRoute(std::shared_ptr<RouteState> route) {
    std::lock_guard lock(mu_);
    std::string id = RandomHex(8);
    routes_[id] = std::move(route);
    return id;
  }

  void RemoveRoute(const std::string& id) {
    std::lock_guard lock(mu_);
    routes_.erase(id);
  }

 private:
  struct Tunnel {
    std::thread thread;
    int client_fd = -1;
    std::shared_ptr<Conn> upstream;  // set once dialed
    std::atomic<bool> done{false};
  };

  void Stop() {
    if (cancel_) cancel_();
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::list<Tunnel> tunnels;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& t : tunnels_) {
        ::shutdown(t.client_fd, SHUT_RDWR);
        if (t.upstream) EndUpstream(*t.upstream);
      }
      tunnels.splice(tunnels.end(), tunnels_);
    }
    for (auto& t : tunnels) {
      if (t.thread.joinable()) t.thread.join();
      ::close(t.client_fd);
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void AcceptLoop() {
    for (;;) {
      pollfd pfds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(pfds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || pfds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!FromOwnUser(fd)) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      ReapLocked();
      if (tunnels_.size() >= kMaxProxyTunnels) {
        ::close(fd);
        continue;
      }
      tunnels_.emplace_back();
      Tunnel* t = &tunnels_.back();
      t->client_fd = fd;
      try {
        t->thread = std::thread([this, t] {
          Serve(t);
          t->done = true;
        });
      } catch (const std::system_error&) {
        // Out of threads: refuse this connection rather than end the process.
        tunnels_.pop_back();
        ::close(fd);
      }
    }
  }

  // Any local user can connect to the port; only this process's own user is
  // served, so that idle connections of others can take no tunnel slot. The
  // check runs before a connection gets a slot or a thread, and a refused
  // connection is closed at once.
  bool FromOwnUser(int fd) {
    auto [uid, err] = LoopbackPeerOwner(fd);
    if (err) {
      if (!owner_warned_.exchange(true)) {
        log::Warn("Proxy connection refused: its owner is unknown", "error", err.Text());
      }
      return false;
    }
    return uid == ::geteuid();
  }

  // Joins finished tunnels so a long run does not collect threads.
  void ReapLocked() {
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      if (it->done) {
        it->thread.join();
        ::close(it->client_fd);
        it = tunnels_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reads the request head (up to the blank line) within the time limit;
  // bytes after it are kept in *rest.
  bool ReadHead(int fd, std::string* head, std::string* rest) {
    auto deadline = std::chrono::steady_clock::now() + kRequestHeadTimeout;
    std::string buf;
    char chunk[2048];
    while (buf.size() < kMaxRequestHead) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        *head = buf.substr(0, end + 2);
        *rest = buf.substr(end + 4);
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<RouteState> Authorize(const ConnectRequest& req) {
    std::string_view auth = req.authorization;
    if (!auth.starts_with("Basic ")) return nullptr;
    auth.remove_prefix(6);
    // Compare against every route's expected credential; no decoding of
    // untrusted input is needed.
    std::lock_guard lock(mu_);
    for (const auto& [id, route] : routes_) {
      if (SameSecret(auth, Base64Encode(id + ":" + ProcessSecret(), Base64Alphabet::kStandard, true))) return route;
    }
    return nullptr;
  }

  // Answers a CONNECT that could not be served with `status` and the cause,
  // and ends the connection (it is reaped with the next one).
  static void Refuse(int fd, std::string_view status, const std::string& cause) {
    WriteAllFd(fd, StrFormat("HTTP/1.1 %.*s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n",
                             static_cast<int>(status.size()), status.data(), cause.size()) +
                       cause);
    ::shutdown(fd, SHUT_RDWR);
  }

  void Serve(Tunnel* t) {
    const int fd = t->client_fd;
    std::string head, rest;
    if (!ReadHead(fd, &head, &rest)) return;
    ConnectRequest req;
    if (!ParseRequestHead(head, &req)) {
      WriteAllFd(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::shared_ptr<RouteState> route = Authorize(req);
    if (!route) {
      WriteAllFd(fd,
                 "HTTP/1.1 407 Proxy Authentication Required\r\n"
                 "Proxy-Authenticate: Basic realm=\"strova\"\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (req.method != "CONNECT") {
      WriteAllFd(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::string host, port;
    if (!SplitHostPort(req.target, &host, &port)) {
      WriteAllFd(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // An address without a port means the TLS port.
    std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    target += ":" + (port.empty() ? std::string("443") : port);

    const auto started = Clock::now();
    auto [dial_ctx, cancel_dial] = WithTimeout(stop_ctx_, route->timeouts.dial);
    auto [conn, err] = route->dial(dial_ctx, target);
    const bool timed_out = err && Is(err, kErrDeadlineExceeded) && !stop_ctx_->Done();
    cancel_dial();
    if (err) {
      log::Debug("Proxy dial failed", "address", target, "error", err);
      // Said before the channel's own attempt ends, so that its call can
      // name the cause and the service's address rather than the proxy's.
      std::string cause = "connect to " + target + ": " +
                          (timed_out ? "dial tcp: no answer within " + FormatDuration(route->timeouts.dial)
                                     : err.Text());
      route->SetFailure(cause);
      Refuse(fd, timed_out ? "504 Gateway Timeout" : "502 Bad Gateway", cause);
      return;
    }
    std::shared_ptr<Conn> upstream(std::move(conn));
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        EndUpstream(*upstream);
        return;
      }
      t->upstream = upstream;
    }
    if (!WriteAllFd(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      EndUpstream(*upstream);
      return;
    }
    Relay(fd, upstream, rest, *route, target, started + route->timeouts.answer);
  }

  // Copies bytes both ways until either side ends, then ends both.
  // A service that accepted the connection but sends nothing by
  // `answer_by` ends the tunnel, its cause kept for the route; its first
  // bytes clear the route's cause.
  static void Relay(int fd, const std::shared_ptr<Conn>& upstream, const std::string& early, RouteState& route,
                    const std::string& target, Clock::time_point answer_by) {
    std::thread down([fd, upstream, &route, &target, answer_by] {
      BlockPipeSignal();
      Carrier carrier;
      bool answered = false;
      (void)upstream->SetReadDeadline(answer_by);  // only records the deadline: it cannot fail
      for (;;) {
        auto [n, err] = carrier.From(*upstream);
        if (n > 0 && !answered) {
          answered = true;
          (void)upstream->SetReadDeadline(std::nullopt);  // cannot fail, as above
          route.SetFailure("");
        }
        if (n > 0 && !carrier.To(fd, n)) break;
        if (err) {
          // Our own close (the channel went first) says nothing of the
          // service.
          if (!answered && !Is(err, kErrClosed)) {
            std::string why = Is(err, kErrTimeout) ? "no answer within " + FormatDuration(route.timeouts.answer) +
                                                        " (the service accepted the connection)"
                              : Is(err, kErrEof) ? std::string("the service closed the connection without an answer")
                                                : err.Text();
            route.SetFailure("connect to " + target + ": " + why);
          }
          break;
        }
      }
      ::shutdown(fd, SHUT_RDWR);
      EndUpstream(*upstream);
    });
    BlockPipeSignal();
    bool ok = early.empty() || !upstream->Write(early).err;
    Carrier carrier;
    while (ok) {
      ssize_t n = carrier.From(fd);
      if (n <= 0) break;
      ok = carrier.To(*upstream, static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    EndUpstream(*upstream);
    down.join();
  }

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::string address_;
  Ctx stop_ctx_;
  CancelFunc cancel_;
  std::thread acceptor_;
  std::atomic<bool> owner_warned_{false};

  std::mutex mu_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<RouteState>> routes_;
  std::list<Tunnel> tunnels_;
};

namespace {
std::mutex g_proxy_mu;
std::weak_ptr<ConnectProxy> g_proxy;
}  // namespace

ProxyRoute::~ProxyRoute() {
  if (proxy_) proxy_->RemoveRoute(id_);
  // Releasing the last route may stop the proxy here; do it outside the
  // global lock so a new route can start a fresh proxy meanwhile.
  std::shared_ptr<ConnectProxy> last = std::move(proxy_);
  last.reset();
}

Result<std::shared_ptr<ProxyRoute>> RegisterRoute(DialFunc dial, RouteTimeouts timeouts) {
  std::shared_ptr<ConnectProxy> proxy;
  {
    std::lock_guard lock(g_proxy_mu);
    proxy = g_proxy.lock();
    if (!proxy) {
      proxy = std::make_shared<ConnectProxy>();
      if (Error err = proxy->Start()) return Wrap(err, "failed to start the connection proxy - ");
      g_proxy = proxy;
    }
  }
  std::shared_ptr<ProxyRoute> route(new ProxyRoute());
  route->state_ = std::make_shared<RouteState>();
  route->state_->dial = std::move(dial);
  route->state_->timeouts = timeouts;
  route->id_ = proxy->AddRoute(route->state_);
  route->proxy_address_ = proxy->address();
  route->connect_header_ =
      "Proxy-Authorization:Basic " + Base64Encode(route->id_ + ":" + ProcessSecret(), Base64Alphabet::kStandard, true);
  route->proxy_ = std::move(proxy);
  return route;
}

std::string ProxyRoute::DialFailure() const {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

}  // namespace strova::platform::netproxy
