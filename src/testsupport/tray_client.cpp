#include "testsupport/tray_client.h"

#include <poll.h>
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
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

UserProcess::UserProcess(UserProcess&& o) noexcept : pid_(o.pid_), ready_fd_(o.ready_fd_), done_fd_(o.done_fd_) {
  o.pid_ = -1;
  o.ready_fd_ = -1;
  o.done_fd_ = -1;
}

UserProcess::~UserProcess() {
  if (pid_ > 0) Finish();
}

bool UserProcess::Ready() {
  char c;
  ssize_t n;
  do {
    n = ::read(ready_fd_, &c, 1);
  } while (n < 0 && errno == EINTR);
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
  if (ready_fd_ >= 0) ::close(ready_fd_);
  done_fd_ = ready_fd_ = -1;
  if (pid_ <= 0) return false;
  bool ok = WaitChild(pid_);
  pid_ = -1;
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
  EXPECT_GT(pid, 0) << std::strerror(errno);
  ::close(ready[1]);
  ::close(done[0]);
  return UserProcess(pid, ready[0], done[1]);
}

std::string TrayRequestAsUser(const std::string& path, uid_t uid, const std::string& request,
                              std::chrono::nanoseconds limit) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const struct sockaddr_un addr = SocketAddress(path);
  const int64_t limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const char* req = request.data();
  const size_t req_len = request.size();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (!BecomeUser(uid)) ::_exit(2);
    int fd = ChildConnect(addr);
    if (fd < 0) ::_exit(3);
    const int64_t end = MonotonicMillis() + limit_ms;
    if (::send(fd, req, req_len, MSG_NOSIGNAL) != static_cast<ssize_t>(req_len)) ::_exit(4);
    char buf[4096];
    for (;;) {
      const int64_t left = end - MonotonicMillis();
      struct pollfd p = {fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) ::_exit(5);
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(6);
    }
    ::_exit(0);
  }
  EXPECT_GT(pid, 0) << std::strerror(errno);
  ::close(out[1]);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!WaitChild(pid)) return "<no reply within the limit>";
  return reply;
}

}  // namespace strova::testsupport
