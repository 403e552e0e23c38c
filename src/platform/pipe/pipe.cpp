#include "platform/pipe/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace strova::platform::pipe {

const Error kErrNotReady = Error::New("nothing to read yet");

namespace {

// Clients waiting to be accepted. The queue holds every connection that
// arrives while the serving thread waits for a processor, so that a flood
// of connections from one user (each taken and closed in a few
// microseconds once the thread runs) does not fill it and refuse everyone
// else's connects; the kernel cuts it to net.core.somaxconn.
constexpr int kBacklog = SOMAXCONN;

Result<gid_t> SocketGroup(const std::string& name) {
  if (name.empty()) return getegid();
  std::vector<char> buf(16384);
  struct group gr;
  struct group* found = nullptr;
  int rc;
  while ((rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // A missing group (also reported as one of these codes by some NSS
  // modules) falls back to the process's group.
  if (found == nullptr) {
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return getegid();
    return Error::FromErrno(rc, "failed to look up group " + name + ": ");
  }
  return found->gr_gid;
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error Conn::SetDeadline(Clock::time_point deadline) {
  if (fd_ < 0) return Error::FromErrno(EBADF, "set deadline: ");
  deadline_ = deadline;
  return {};
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (fd_ < 0) return Error::FromErrno(EBADF, "read: ");
  return ReadWithDeadline(fd_, std::span<char>(buf, n), deadline_);
}

Result<size_t> Conn::Waiting() const {
  if (fd_ < 0) return Error::FromErrno(EBADF, "ioctl: ");
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return Error::FromErrno(errno, "ioctl: ");
  return static_cast<size_t>(n < 0 ? 0 : n);
}

void Conn::Shutdown() {
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);  // only fails on a descriptor that is no socket
}

Result<size_t> Conn::ReadNow(char* buf, size_t n) {
  if (fd_ < 0) return Error::FromErrno(EBADF, "read: ");
  if (n == 0) return size_t{0};
  for (;;) {
    if (DeadlinePassed(deadline_)) return kErrTimeout;
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return kErrEof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kErrNotReady;
    return Error::FromErrno(errno, "read: ");
  }
}

Result<size_t> Conn::Write(std::string_view p) {
  if (fd_ < 0) return Error::FromErrno(EBADF, "write: ");
  return WriteWithDeadline(fd_, p, deadline_);
}

Result<size_t> Conn::WriteNow(std::string_view p) {
  if (fd_ < 0) return Error::FromErrno(EBADF, "write: ");
  size_t done = 0;
  while (done < p.size()) {
    if (DeadlinePassed(deadline_)) return Result<size_t>(done, kErrTimeout);
    ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return Result<size_t>(done, Error::FromErrno(errno, "write: "));
  }
  return done;
}

Result<std::unique_ptr<Listener>> Listener::Listen(const ListenOptions& opts) {
  std::unique_ptr<Listener> l(new Listener());
  l->path_ = opts.path;

  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (opts.path.empty() || opts.path.size() >= sizeof addr.sun_path) {
    return Error::New(opts.path.empty() ? std::string("invalid socket path: empty")
                                        : "invalid socket path: " + opts.path + " is longer than " +
                                              std::to_string(sizeof addr.sun_path - 1) + " bytes");
  }
  std::memcpy(addr.sun_path, opts.path.data(), opts.path.size());

  auto [gid, gerr] = SocketGroup(opts.group);
  if (gerr) return gerr;

  const std::string dir = ParentDir(opts.path);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::FromErrno(errno, "failed to create " + dir + ": ");
  }

  const std::string lock_path = opts.path + ".lock";
  l->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (l->lock_fd_ < 0) return Error::FromErrno(errno, "failed to open " + lock_path + ": ");
  if (::flock(l->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Error::New(opts.path + " is already served by another process");
    }
    return Error::FromErrno(errno, "failed to lock " + lock_path + ": ");
  }

  // We own the name: a socket left behind by an earlier run is stale.
  struct stat st;
  if (::lstat(opts.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error::New("refusing to replace " + opts.path + ": not a socket");
    }
    if (::unlink(opts.path.c_str()) != 0) {
      return Error::FromErrno(errno, "failed to remove stale " + opts.path + ": ");
    }
  } else if (errno != ENOENT) {
    return Error::FromErrno(errno, "failed to inspect " + opts.path + ": ");
  }

  l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->fd_ < 0) return Error::FromErrno(errno, "socket: ");
  if (::bind(l->fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::FromErrno(errno, "bind " + opts.path + ": ");
  }
  // Permissions are settled before listen(), so no client can connect
  // through a wider mode in between.
  Error err;
  if (::chown(opts.path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    err = Error::FromErrno(errno, "failed to set the group of " + opts.path + ": ");
  } else if (::chmod(opts.path.c_str(), 0660) != 0) {
    err = Error::FromErrno(errno, "failed to set the mode of " + opts.path + ": ");
  } else if (::listen(l->fd_, kBacklog) != 0) {
    err = Error::FromErrno(errno, "listen " + opts.path + ": ");
  } else if ((l->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    err = Error::FromErrno(errno, "eventfd: ");
  }
  if (err) {
    ::unlink(opts.path.c_str());
    return err;
  }
  return l;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) {
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  // The lock file stays: removing it would let two agents lock different
  // files of the same name.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

Result<uid_t> Conn::PeerUser() const {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error::FromErrno(errno, "peer credentials: ");
  }
  return cred.uid;
}

Result<std::unique_ptr<Conn>> Listener::TryAccept() {
  if (fd_ < 0) return Error::FromErrno(EBADF, "accept: ");
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return std::make_unique<Conn>(c);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unique_ptr<Conn>();
    // A client that gave up before we took it is not our failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Error::FromErrno(errno, "accept: ");
  }
}

Result<std::unique_ptr<Conn>> Listener::Accept(const Ctx& ctx) {
  if (fd_ < 0) return Error::FromErrno(EBADF, "accept: ");
  const int wake = wake_fd_;
  uint64_t cb = ctx->OnCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  Result<std::unique_ptr<Conn>> out;
  for (;;) {
    if (ctx->Done()) {
      out = ctx->Err();
      break;
    }
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      out = Error::FromErrno(errno, "poll: ");
      break;
    }
    if (p[1].revents != 0) {
      // Left over from an earlier context; ours is checked at the loop top.
      uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &drained, sizeof drained);
      continue;
    }
    if (p[0].revents == 0) continue;
    out = TryAccept();
    if (out.err || out.value != nullptr) break;
  }
  ctx->RemoveOnCancel(cb);
  return out;
}

Result<std::unique_ptr<Poller>> Poller::New(const Ctx& ctx, Listener& listener) {
  if (listener.fd_ < 0) return Error::FromErrno(EBADF, "poller: ");
  std::unique_ptr<Poller> p(new Poller());
  p->ctx_ = ctx;
  p->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (p->epoll_fd_ < 0) return Error::FromErrno(errno, "epoll: ");
  p->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake_fd_ < 0) return Error::FromErrno(errno, "eventfd: ");
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerKey;
  if (::epoll_ctl(p->epoll_fd_, EPOLL_CTL_ADD, listener.fd_, &ev) != 0) {
    return Error::FromErrno(errno, "epoll: ");
  }
  // Its key is never reported: its readiness only ends the wait.
  ev.data.u64 = UINT64_MAX;
  if (::epoll_ctl(p->epoll_fd_, EPOLL_CTL_ADD, p->wake_fd_, &ev) != 0) {
    return Error::FromErrno(errno, "epoll: ");
  }
  // One callback for the poller's life, not one per wait: a wait costs no
  // allocation however often it ends.
  const int wake = p->wake_fd_;
  p->on_cancel_ = ctx->OnCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  return p;
}

Poller::~Poller() {
  if (ctx_) ctx_->RemoveOnCancel(on_cancel_);  // waits for a callback that runs
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

Error Poller::Watch(Conn& conn, uint64_t key, Want want) {
  if (conn.fd_ < 0) return Error::FromErrno(EBADF, "epoll: ");
  struct epoll_event ev = {};
  ev.events = want == Want::kInput ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
  ev.data.u64 = key;
  // Most connections are watched once, for their request.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, conn.fd_, &ev) == 0) return {};
  if (errno == EEXIST && ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, conn.fd_, &ev) == 0) return {};
  return Error::FromErrno(errno, "epoll: ");
}

Error Poller::Wait(Deadline until, std::vector<uint64_t>& ready) {
  ready.clear();
  if (ctx_->Done()) return {};
  int timeout_ms = -1;
  if (until) {
    const auto left = *until - Clock::now();
    if (left <= Clock::duration::zero()) return {};
    // Rounded up, so a wait never ends before `until`.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
  }
  struct epoll_event events[64];
  const int n = ::epoll_wait(epoll_fd_, events, 64, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return {};
    return Error::FromErrno(errno, "epoll: ");
  }
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 != UINT64_MAX) ready.push_back(events[i].data.u64);
  }
  return {};
}

}  // namespace strova::platform::pipe
