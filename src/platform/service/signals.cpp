#include "platform/service/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/text.h"

namespace strova::platform::service {

Error BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kServiceStopSignals) sigaddset(&set, s);
  for (int s : kServiceInvalidSignals) sigaddset(&set, s);
  for (int s : kConsoleSignals) sigaddset(&set, s);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::FromErrno(rc, "failed to block signals: ");
  }
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    return Error::FromErrno(errno, "failed to ignore SIGPIPE: ");
  }
  return {};
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::span<const int> signals,
                                                            Handler fn) {
  sigset_t set, blocked;
  sigemptyset(&set);
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (int s : signals) {
    // An unblocked signal would take its default action (ending the
    // process) before the watcher could read it.
    if (!sigismember(&blocked, s)) {
      return Error::New(StrFormat("signal %d is not blocked; block signals before threads start",
                                  s));
    }
    sigaddset(&set, s);
  }
  // Non-blocking: a signal that poll announced may be taken by another
  // reader of the process's pending signals first, and a blocking read
  // would then keep the watcher (and its destructor) waiting for ever.
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return Error::FromErrno(errno, "signalfd: ");
  int wfd = ::eventfd(0, EFD_CLOEXEC);
  if (wfd < 0) {
    Error err = Error::FromErrno(errno, "eventfd: ");
    ::close(sfd);
    return err;
  }
  std::unique_ptr<SignalWatcher> w(new SignalWatcher(sfd, wfd, std::move(fn)));
  w->thread_ = std::thread([p = w.get()] { p->Loop(); });
  return w;
}

SignalWatcher::SignalWatcher(int signal_fd, int wake_fd, Handler fn)
    : signal_fd_(signal_fd), wake_fd_(wake_fd), fn_(std::move(fn)) {}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

void SignalWatcher::Loop() {
  for (;;) {
    struct pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    struct signalfd_siginfo info;
    ssize_t n = ::read(signal_fd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    fn_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace strova::platform::service
