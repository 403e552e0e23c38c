#include "platform/netproxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/text.h"

namespace strova::platform::netproxy {

const Error kErrClosed = Error::New("use of closed network connection");

namespace {

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return StrFormat("%s:%u", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return StrFormat("[%s]:%u", host, ntohs(a->sin6_port));
  }
  return "";
}

class FdConn : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }

  Error Close() override {
    if (closed_.exchange(true)) return kErrClosed;
    // Shutting down wakes blocked readers and writers; the descriptor itself
    // is released by the destructor, when no thread can be using it.
    ::shutdown(fd_, SHUT_RDWR);
    return Error();
  }

  std::string LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return AddrText(ss);
  }

  std::string RemoteAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return AddrText(ss);
  }

  Error SetDeadline(Deadline t) override {
    std::lock_guard lock(mu_);
    read_deadline_ = write_deadline_ = t;
    return Error();
  }
  Error SetReadDeadline(Deadline t) override {
    std::lock_guard lock(mu_);
    read_deadline_ = t;
    return Error();
  }
  Error SetWriteDeadline(Deadline t) override {
    std::lock_guard lock(mu_);
    write_deadline_ = t;
    return Error();
  }

  // After Close every failure but a timeout is reported as ErrClosed: the
  // shutdown that woke the call is what ended it.
  Result<size_t> Read(std::span<char> p) override {
    if (p.empty()) return size_t{0};
    if (closed_) return kErrClosed;
    auto [n, err] = ReadWithDeadline(fd_, p, ReadDeadline());
    if (err && closed_ && !Is(err, kErrTimeout)) return kErrClosed;
    return {n, err};
  }

  Result<size_t> Write(std::string_view p) override {
    if (closed_) return Result<size_t>(0, kErrClosed);
    auto [done, err] = WriteWithDeadline(fd_, p, WriteDeadline());
    if (err && closed_ && !Is(err, kErrTimeout)) return Result<size_t>(done, kErrClosed);
    return {done, err};
  }

 private:
  Deadline ReadDeadline() {
    std::lock_guard lock(mu_);
    return read_deadline_;
  }
  Deadline WriteDeadline() {
    std::lock_guard lock(mu_);
    return write_deadline_;
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// Connects one address without blocking past ctx's end.
Error ConnectOne(const Ctx& ctx, int fd, const sockaddr* addr, socklen_t len, int wake_fd) {
  if (::connect(fd, addr, len) == 0) return Error();
  if (errno != EINPROGRESS) return Error::FromErrno(errno, "dial tcp: ");
  for (;;) {
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(pfds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "dial tcp: ");
    }
    if (pfds[1].revents != 0 || ctx->Done()) return Wrap(ctx->Err(), "dial tcp: ");
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return Error::FromErrno(soerr, "dial tcp: ");
    return Error();
  }
}

}  // namespace

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  host->clear();
  port->clear();
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(':')) return false;
    *port = std::string(rest.substr(1));
    return !port->empty();
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    *host = std::string(address);
    return !host->empty();
  }
  // More than one colon without brackets: a bare IPv6 address.
  if (address.find(':') != colon) {
    *host = std::string(address);
    return true;
  }
  *host = std::string(address.substr(0, colon));
  *port = std::string(address.substr(colon + 1));
  return !port->empty();
}

std::unique_ptr<Conn> NewFdConn(int fd) { return std::make_unique<FdConn>(fd); }

Result<std::unique_ptr<Conn>> DialTcp(const Ctx& ctx, const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port) || port.empty()) {
    return Error::New("dial tcp " + address + ": missing port in address");
  }
  if (Error err = ctx->Err()) return Wrap(err, "dial tcp " + address + ": ");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Error::New("dial tcp: lookup " + host + ": " + ::gai_strerror(rc));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::freeaddrinfo(res);
    return Error::FromErrno(errno, "dial tcp: ");
  }
  uint64_t cb = ctx->OnCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  Error last = Error::New("dial tcp " + address + ": no addresses");
  int connected = -1;
  for (addrinfo* ai = res; ai != nullptr && connected < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, "dial tcp: ");
      continue;
    }
    last = ConnectOne(ctx, fd, ai->ai_addr, ai->ai_addrlen, wake);
    if (last) {
      ::close(fd);
      if (ctx->Done()) break;
      continue;
    }
    connected = fd;
  }
  ::freeaddrinfo(res);
  if (cb != 0) ctx->RemoveOnCancel(cb);
  ::close(wake);
  if (connected < 0) return last;
  int one = 1;
  ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return NewFdConn(connected);
}

}  // namespace strova::platform::netproxy
