/*
 * Talks to the agent's Unix socket from tests, either in this process or from forked children that
 * first switch to another user id. Children make raw system calls, report through pipes and end
 * with exit codes that ChildRequestOutcome turns into reply text. UserProcess owns a child's pid
 * and the parent's ends of its ready and done pipes. TrayUser keeps one child alive, sends it
 * fixed-size orders on one pipe and reads size-prefixed outcomes on another.
 */
#include "testsupport/tray_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace strova::testsupport {

Result<std::string> TrayRequest(const std::string& path, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "socket: ");
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the path and its terminating zero, so a path of exactly sizeof
  // sun_path bytes is refused too.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return Error::New("socket path too long");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    Error err = Error::FromErrno(errno, "connect: ");
    ::close(fd);
    return err;
  }
  // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE; a short send counts as
  // a failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    Error err = Error::FromErrno(errno, "send: ");
    ::close(fd);
    return err;
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file is the agent's close; a read error also ends the loop and returns what came so
    // far.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

int ConnectTray(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  return fd;
}

std::string ReadReply(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    // Each read gets its own 30-second window, so only a silence that long fails, not a slow reply
    // overall.
    if (::poll(&p, 1, 30000) != 1) {
      ADD_FAILURE() << "no reply";
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// In a child of a threaded process: raw system calls only (glibc's set*id
// would signal threads that do not exist there).
bool BecomeUser(uid_t uid) {
  // Groups are set first and the user id last: once the uid is no longer root, the group calls
  // would be refused.
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
         ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

int ChildConnect(const struct sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct sockaddr_un SocketAddress(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

int64_t MonotonicMillis() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, tv_sec 12 and tv_nsec 345678901 give 12345 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The child's exit code, or -1 when it did not exit normally.
int WaitChild(pid_t pid, std::chrono::nanoseconds* cpu = nullptr) {
  int status = 0;
  struct rusage usage = {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  if (cpu != nullptr) {
    auto of = [](const struct timeval& tv) {
      return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    };
    *cpu = of(usage.ru_utime) + of(usage.ru_stime);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a request made in a child came to.
enum ChildRequestCode {
  // RequestInChild also returns 3 for a socket, option or connect failure, 4 for a short send and
  // 6 for a short write to out. ChildRequestOutcome reports all of these like kNoReplyInTime.
  kAnswered = 0,
  kNoReplyInTime = 5,
  kQueueFull = 7,
};

// Makes one request in a child process (system calls only): connects
// within `limit_ms` (waiting for room in the listen queue, or not), sends
// `req` and writes what the agent answers, as it comes, to `out`.
int RequestInChild(const struct sockaddr_un& addr, const char* req, size_t req_len, int64_t limit_ms,
                   bool wait_for_room, int out) {
  if (limit_ms <= 0) return kNoReplyInTime;  // a time-out of zero would wait for ever
  // The deadline starts before the socket is made, so the limit covers the connect, the send and
  // the reply.
  const int64_t end = MonotonicMillis() + limit_ms;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait_for_room ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return 3;
  // A connect that waits for room in the listen queue waits within the
  // limit.
  const struct timeval room_wait = {static_cast<time_t>(limit_ms / 1000),
                                    static_cast<suseconds_t>(limit_ms % 1000 * 1000)};
  // A limit of 2500 ms gives a room_wait of 2 s and 500000 µs.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &room_wait, sizeof room_wait) != 0) {
    ::close(fd);
    return 3;
  }
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    // A non-blocking connect to a full listen queue fails with EAGAIN, which is reported as
    // kQueueFull; any other failure gives 3.
    return err == EAGAIN ? kQueueFull : 3;
  }
  int code = kAnswered;
  if (::send(fd, req, req_len, MSG_NOSIGNAL) != static_cast<ssize_t>(req_len)) code = 4;
  char buf[4096];
  while (code == kAnswered) {
    const int64_t left = end - MonotonicMillis();
    struct pollfd p = {fd, POLLIN, 0};
    // poll waits only for the time left, so several partial replies still share one deadline.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
      code = kNoReplyInTime;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // Data goes straight to out as it arrives; a short write sets 6, which ends the loop.
    if (::write(out, buf, static_cast<size_t>(n)) != n) code = 6;
  }
  ::close(fd);
  return code;
}

std::string ChildRequestOutcome(int code, std::string reply) {
  switch (code) {
    case kAnswered:
      return reply;
    case kQueueFull:
      return "<listen queue full>";
    default:
      return "<no reply within the limit>";
  }
}

}  // namespace

UserProcess::UserProcess(UserProcess&& o) noexcept
    : pid_(o.pid_), ready_fd_(o.ready_fd_), done_fd_(o.done_fd_), cpu_(o.cpu_) {
  // A moved-from object has pid -1, so its destructor neither writes nor waits.
  o.pid_ = -1;
  o.ready_fd_ = -1;
  o.done_fd_ = -1;
}

UserProcess::~UserProcess() {
  // Finish writes the done byte before waiting, so the destructor does not block on a child that
  // waits for that byte.
  if (pid_ > 0) Finish();
}

bool UserProcess::Ready() {
  char c;
  ssize_t n;
  do {
    n = ::read(ready_fd_, &c, 1);
  } while (n < 0 && errno == EINTR);
  // Zero bytes means the child's write end closed without a byte, which counts as failure.
  return n == 1;
}

bool UserProcess::Finish() {
  // A byte rather than the end of the pipe: later children hold copies of
  // its write end.
  if (done_fd_ >= 0) {
    char c = 'x';
    (void)::write(done_fd_, &c, 1);
    ::close(done_fd_);
  }
  done_fd_ = -1;
  // The child may still tell of its progress until it sees the byte.
  const bool ok = pid_ > 0 && WaitChild(pid_, &cpu_) == 0;
  pid_ = -1;
  if (ready_fd_ >= 0) ::close(ready_fd_);
  ready_fd_ = -1;
  return ok;
}

UserProcess HoldTrayConnections(const std::string& path, uid_t uid, int count) {
  int ready[2], done[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const struct sockaddr_un addr = SocketAddress(path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (!BecomeUser(uid)) ::_exit(2);
    // Each returned descriptor is left open, unstored, until _exit closes them all.
    for (int i = 0; i < count; ++i) {
      // A connect that finds the listen queue full would fail at once
      // without a connection; this one waits for room.
      if (ChildConnect(addr) < 0) ::_exit(3);
    }
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  // The parent keeps only ready's read end and done's write end; closing the others lets Ready see
  // the child's exit as end of file.
  EXPECT_GT(pid, 0) << std::strerror(errno);
  ::close(ready[1]);
  ::close(done[0]);
  return UserProcess(pid, ready[0], done[1]);
}

UserProcess ChurnTrayConnections(const std::string& path, uid_t uid, bool wait_for_room) {
  int ready[2], done[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const struct sockaddr_un addr = SocketAddress(path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);  // so that the parent's end ends the loop also when it dies
    if (!BecomeUser(uid)) ::_exit(2);
    // Without wait_for_room, a full queue fails the connect at once and the loop simply tries
    // again.
    const int type = SOCK_STREAM | SOCK_CLOEXEC | (wait_for_room ? 0 : SOCK_NONBLOCK);
    // Bounds a connect's wait for room, so the loop always sees Finish.
    const struct timeval room_wait = {1, 0};
    int made = 0;
    for (unsigned i = 0;; ++i) {
      // Checking done only every 64 rounds keeps poll off most connects; a byte or end of file
      // there ends the child.
      if (i % 64 == 0) {
        struct pollfd p = {done[0], POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) ::_exit(0);
      }
      int fd = ::socket(AF_UNIX, type, 0);
      if (fd < 0) ::_exit(3);
      if (wait_for_room && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &room_wait, sizeof room_wait) != 0) {
        ::_exit(4);
      }
      // Only successful connects count: the first Ready comes at the 100th, later ones at 20000,
      // 40000 and so on.
      if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0 &&
          (++made == 100 || made % kChurnStride == 0)) {
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) ::_exit(5);
      }
      ::close(fd);
    }
  }
  EXPECT_GT(pid, 0) << std::strerror(errno);
  ::close(ready[1]);
  ::close(done[0]);
  return UserProcess(pid, ready[0], done[1]);
}

std::string TrayRequestAsUser(const std::string& path, uid_t uid, const std::string& request,
                              std::chrono::nanoseconds limit, bool wait_for_room) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const struct sockaddr_un addr = SocketAddress(path);
  // duration_cast truncates: 1999 µs gives 1 ms, and anything under 1 ms gives 0, which
  // RequestInChild answers with kNoReplyInTime.
  const int64_t limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const char* req = request.data();
  const size_t req_len = request.size();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // After switching user, the child exits with RequestInChild's code, which WaitChild reads
    // back.
    if (!BecomeUser(uid)) ::_exit(2);
    ::_exit(RequestInChild(addr, req, req_len, limit_ms, wait_for_room, out[1]));
  }
  EXPECT_GT(pid, 0) << std::strerror(errno);
  ::close(out[1]);
  std::string reply;
  char buf[4096];
  for (;;) {
    // The child streams the reply into the pipe; end of file comes when it exits and its write end
    // closes.
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Waiting only after the pipe is drained lets a reply larger than the pipe pass without blocking
  // the child.
  return ChildRequestOutcome(WaitChild(pid), std::move(reply));
}

namespace {

// One order to a TrayUser's child, and its answer's head.
struct TrayUserOrder {
  // The struct travels as raw bytes between two copies of one program, so its layout matches at
  // both ends.
  int64_t limit_ms;
  uint32_t request_size;
  bool wait_for_room;
};
struct TrayUserOutcome {
  int32_t code;
  uint32_t reply_size;
};
// Caps both request and reply at 64 KiB, the size of the child's static buffers.
constexpr size_t kTrayUserMax = 64 * 1024;

bool ReadFull(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t got = ::read(fd, c, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    c += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const void* p, size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t put = ::write(fd, c, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    c += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The child's side: requests on order until the orders end. Its buffers are
// static: the child of a threaded process allocates nothing.
[[noreturn]] void ServeOrders(const struct sockaddr_un& addr, int orders, int outcomes) {
  static char request[kTrayUserMax];
  static char reply[kTrayUserMax];
  int pipe_fds[2];
  // The pipe is non-blocking, so once it is full a write fails instead of blocking. It is then
  // grown to hold kTrayUserMax.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) ::_exit(3);
  int size = static_cast<int>(kTrayUserMax);
  // F_SETPIPE_SZ returns the capacity granted, which must be at least kTrayUserMax.
  if (::fcntl(pipe_fds[1], F_SETPIPE_SZ, size) < size) ::_exit(3);
  for (;;) {
    TrayUserOrder order;
    // Reading fails when the parent's orders end is closed, and that ends the child cleanly.
    if (!ReadFull(orders, &order, sizeof order)) ::_exit(0);
    if (order.request_size > kTrayUserMax || !ReadFull(orders, request, order.request_size)) ::_exit(3);
    // The reply goes through a pipe of its own, so that it is whole before
    // its size is told.
    const int code = RequestInChild(addr, request, order.request_size, order.limit_ms,
                                    order.wait_for_room, pipe_fds[1]);
    // One read takes what the pipe holds, up to kTrayUserMax bytes; an empty pipe gives -1
    // (EAGAIN), which is sent as size 0.
    ssize_t n = ::read(pipe_fds[0], reply, sizeof reply);
    TrayUserOutcome outcome = {code, static_cast<uint32_t>(n < 0 ? 0 : n)};
    // The head goes first so the parent knows how many reply bytes follow.
    if (!WriteFull(outcomes, &outcome, sizeof outcome) || !WriteFull(outcomes, reply, outcome.reply_size)) {
      ::_exit(3);
    }
  }
}

}  // namespace

TrayUser::TrayUser(const std::string& path, uid_t uid) {
  int orders[2], outcomes[2];
  EXPECT_EQ(::pipe2(orders, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(outcomes, O_CLOEXEC), 0);
  const struct sockaddr_un addr = SocketAddress(path);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(orders[1]);
    ::close(outcomes[0]);
    if (!BecomeUser(uid)) ::_exit(2);
    ServeOrders(addr, orders[0], outcomes[1]);
  }
  EXPECT_GT(pid_, 0) << std::strerror(errno);
  ::close(orders[0]);
  ::close(outcomes[1]);
  orders_ = orders[1];
  outcomes_ = outcomes[0];
}

TrayUser::~TrayUser() {
  ::close(orders_);
  ::close(outcomes_);
  // Not the end of its orders: other children may hold copies of that
  // pipe's write end.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)WaitChild(pid_);
  }
}

std::string TrayUser::Request(const std::string& request, std::chrono::nanoseconds limit, bool wait_for_room) {
  // A larger request would make ServeOrders exit instead of answering.
  if (request.size() > kTrayUserMax) {
    ADD_FAILURE() << "request too large";
    return "";
  }
  // The limit is truncated to whole milliseconds, as in TrayRequestAsUser.
  const TrayUserOrder order = {std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(),
                               static_cast<uint32_t>(request.size()), wait_for_room};
  TrayUserOutcome outcome;
  // A failed write or read here means the child has ended and its pipe ends have closed.
  if (!WriteFull(orders_, &order, sizeof order) || !WriteFull(orders_, request.data(), request.size()) ||
      !ReadFull(outcomes_, &outcome, sizeof outcome)) {
    ADD_FAILURE() << "the request process of the other user ended";
    return "";
  }
  std::string reply(outcome.reply_size, '\0');
  if (!ReadFull(outcomes_, reply.data(), reply.size())) {
    ADD_FAILURE() << "the request process of the other user ended";
    return "";
  }
  return ChildRequestOutcome(outcome.code, std::move(reply));
}

}  // namespace strova::testsupport
