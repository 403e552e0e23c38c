/*
 * Implements Conn over a socket descriptor and dials TCP. FdConn reads and writes through
 * ReadWithDeadline and WriteWithDeadline with deadlines kept under a mutex. On a non-blocking
 * socket it moves pipe data with splice, falling back to the base class's buffered copy when the
 * kernel answers EINVAL. Close shuts the socket down and sets a flag, while the destructor
 * releases the descriptor. DialTcp resolves the address, then connects each result in turn through
 * ConnectOne, which an eventfd written by ctx's cancel callback can wake.
 */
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

#include <algorithm>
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

// Bytes a connection without a socket copies per call.
constexpr size_t kCopyChunk = 64 * 1024;

class FdConn : public Conn {
 public:
  // Only a socket that never blocks is spliced: a splice cannot be told to
  // give up by itself, so on a blocking socket a deadline could not hold.
  explicit FdConn(int fd) : fd_(fd), splices_((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) {}
  ~FdConn() override { ::close(fd_); }

  Error Close() override {
    // exchange returns the old flag, so only the first Close shuts the socket down and every later
    // one gets kErrClosed.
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
    // An empty read returns 0 without touching the socket, even after Close.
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

  Result<size_t> ReadToPipe(int pipe_in, size_t max) override {
    if (!splices_) return Conn::ReadToPipe(pipe_in, max);
    // A zero-length splice returns 0, which the loop below would report as kErrEof.
    if (max == 0) return size_t{0};
    if (closed_) return kErrClosed;
    const Deadline deadline = ReadDeadline();
    Error err;
    for (;;) {
      // Each round tries a non-blocking splice. On EAGAIN it waits in WaitReady until the socket
      // is readable or the deadline passes, then tries again.
      if (DeadlinePassed(deadline)) return kErrTimeout;
      ssize_t n = ::splice(fd_, nullptr, pipe_in, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return kErrEof;
      if (errno == EINTR) continue;
      // Nothing was taken: a socket the kernel cannot splice is read as any other.
      if (errno == EINVAL) return Conn::ReadToPipe(pipe_in, max);
      if (errno != EAGAIN) {
        err = Error::FromErrno(errno, "read: ");
        break;
      }
      if ((err = WaitReady(fd_, POLLIN, deadline))) break;
    }
    if (closed_ && !Is(err, kErrTimeout)) return kErrClosed;
    return err;
  }

  Result<size_t> WriteFromPipe(int pipe_out, size_t n) override {
    if (!splices_) return Conn::WriteFromPipe(pipe_out, n);
    if (closed_) return Result<size_t>(0, kErrClosed);
    const Deadline deadline = WriteDeadline();
    size_t done = 0;
    Error err;
    // A splice may move only part of the rest. With n 65536, a splice of 16384 leaves 49152 for
    // the next round, which first waits for POLLOUT if the socket is full.
    while (done < n) {
      if (DeadlinePassed(deadline)) {
        err = kErrTimeout;
        break;
      }
      ssize_t m = ::splice(pipe_out, nullptr, fd_, nullptr, n - done, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        done += static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      // The pipe still holds the rest: it goes as any other write.
      if (m < 0 && errno == EINVAL) {
        auto [more, cerr] = Conn::WriteFromPipe(pipe_out, n - done);
        return Result<size_t>(done + more, cerr);
      }
      // The zero case is tested first, so errno is never read after a splice that returned 0.
      if (m == 0 || errno != EAGAIN) {
        err = m == 0 ? Error::New("write: nothing written") : Error::FromErrno(errno, "write: ");
        break;
      }
      if ((err = WaitReady(fd_, POLLOUT, deadline))) break;
    }
    if (err && closed_ && !Is(err, kErrTimeout)) return Result<size_t>(done, kErrClosed);
    return Result<size_t>(done, err);
  }

 private:
  // Each operation reads its deadline once at its start, so a deadline set while it runs applies
  // from the next call.
  Deadline ReadDeadline() {
    std::lock_guard lock(mu_);
    return read_deadline_;
  }
  Deadline WriteDeadline() {
    std::lock_guard lock(mu_);
    return write_deadline_;
  }

  int fd_;
  const bool splices_;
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
    // There is no timeout. The wait ends when the socket turns writable or fails, or when the wake
    // eventfd is written. Once written, the eventfd stays readable, so every later connect in the
    // same dial returns at once.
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

// Examples: "[::1]:443" gives ::1 and 443. "[::1]" gives ::1 with no port. "[::1]x" and "host:"
// fail. "fe80::1" is a bare IPv6 host. ":80" succeeds with an empty host. An empty address fails.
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

Result<size_t> Conn::ReadToPipe(int pipe_in, size_t max) {
  // Reads at most 64 KiB per call. What was read goes into the pipe even when Read also returned
  // an error, so the count matches the pipe's content unless the pipe write fails.
  auto buf = std::make_unique_for_overwrite<char[]>(std::min(max, kCopyChunk));
  auto [n, err] = Read(std::span<char>(buf.get(), std::min(max, kCopyChunk)));
  for (size_t put = 0; put < n;) {
    // Within the pipe's size and into an empty pipe: never waits.
    ssize_t w = ::write(pipe_in, buf.get() + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    // A failed pipe write returns the bytes already in the pipe, and Read's own error is dropped.
    if (w <= 0) return Result<size_t>(put, Error::FromErrno(errno, "pipe: "));
    put += static_cast<size_t>(w);
  }
  return Result<size_t>(n, err);
}

Result<size_t> Conn::WriteFromPipe(int pipe_out, size_t n) {
  auto buf = std::make_unique_for_overwrite<char[]>(std::min(n, kCopyChunk));
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(pipe_out, buf.get(), std::min(n - done, kCopyChunk));
    if (got < 0 && errno == EINTR) continue;
    // got 0 means the pipe's write end is closed and fewer than n bytes were there.
    if (got <= 0) return Result<size_t>(done, got == 0 ? kErrEof : Error::FromErrno(errno, "pipe: "));
    auto [w, err] = Write(std::string_view(buf.get(), static_cast<size_t>(got)));
    // The bytes Write took count even when it failed, so done stays exact.
    done += w;
    if (err) return Result<size_t>(done, err);
  }
  return done;
}

RelayPipe::RelayPipe(size_t wanted) {
  int fds[2];
  // On failure both ends stay -1 and Ok() is false.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  out_ = fds[0];
  in_ = fds[1];
  // Raising it may be refused (above the system's pipe-max-size, or over the
  // user's quota); the pipe then stays as made.
  (void)::fcntl(in_, F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(wanted, 1 << 30)));
  int size = ::fcntl(in_, F_GETPIPE_SZ);
  // The size is read back because the kernel may round the request or refuse it; 4096 is used if
  // even the query fails.
  size_ = size > 0 ? static_cast<size_t>(size) : 4096;
}

RelayPipe::~RelayPipe() { Close(); }

void RelayPipe::Close() {
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
  // Resetting to -1 makes a second Close, such as the destructor's after an explicit one, do
  // nothing.
  out_ = in_ = -1;
}

Result<std::unique_ptr<Conn>> DialTcp(const Ctx& ctx, const std::string& address) {
  std::string host, port;
  // A bare host gives an empty port and is rejected here.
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
  // The callback writes the eventfd so that a connect waiting in ConnectOne's poll returns.
  uint64_t cb = ctx->OnCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  Error last = Error::New("dial tcp " + address + ": no addresses");
  int connected = -1;
  // Addresses are tried in getaddrinfo's order until one connects. Each failure replaces last, so
  // the error returned is the one from the last address tried.
  for (addrinfo* ai = res; ai != nullptr && connected < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, "dial tcp: ");
      continue;
    }
    last = ConnectOne(ctx, fd, ai->ai_addr, ai->ai_addrlen, wake);
    if (last) {
      ::close(fd);
      // Once ctx has ended, the remaining addresses are not tried.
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
