#include "platform/fd_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace strova::platform {

const Error kErrTimeout = Error::New("i/o timeout");

namespace {

// Milliseconds for one poll(): -1 without a deadline; otherwise the time left
// rounded up, at most a minute (the caller polls again).
int PollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

bool DeadlinePassed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

Error WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    if (DeadlinePassed(deadline)) return kErrTimeout;
    struct pollfd p = {fd, events, 0};
    int rc = ::poll(&p, 1, PollTimeout(deadline));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "poll: ");
  }
}

Result<size_t> ReadWithDeadline(int fd, std::span<char> p, Deadline deadline) {
  if (p.empty()) return size_t{0};
  for (;;) {
    if (DeadlinePassed(deadline)) return kErrTimeout;
    ssize_t n = ::recv(fd, p.data(), p.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return kErrEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno, "read: ");
    if (Error err = WaitReady(fd, POLLIN, deadline)) return err;
  }
}

Result<size_t> WriteWithDeadline(int fd, std::string_view p, Deadline deadline) {
  size_t done = 0;
  while (done < p.size()) {
    if (DeadlinePassed(deadline)) return Result<size_t>(done, kErrTimeout);
    ssize_t n = ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Result<size_t>(done, Error::FromErrno(errno, "write: "));
    if (Error err = WaitReady(fd, POLLOUT, deadline)) return Result<size_t>(done, err);
  }
  return done;
}

}  // namespace strova::platform
