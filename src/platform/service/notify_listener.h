// For tests: the service manager's end of the notification socket. It binds
// a datagram socket (a path in a folder, or an abstract-namespace name as
// systemd may use) and hands back the messages the service sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace strova::platform::service {

class NotifyListener {
 public:
  // An abstract-namespace socket when `dir` is empty, else a socket file in dir.
  static std::unique_ptr<NotifyListener> Create(const std::string& dir = "") {
    static std::atomic<int> seq{0};
    std::string name = "strova-notify-" + std::to_string(::getpid()) + "-" +
                       std::to_string(seq.fetch_add(1));
    std::unique_ptr<NotifyListener> l(new NotifyListener);
    l->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (l->fd_ < 0) return nullptr;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    socklen_t len;
    if (dir.empty()) {
      l->address_ = "@" + name;
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
      l->path_ = dir + "/" + name;
      l->address_ = l->path_;
      if (l->path_.size() >= sizeof addr.sun_path) return nullptr;
      std::memcpy(addr.sun_path, l->path_.data(), l->path_.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + l->path_.size() + 1);
    }
    if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return nullptr;
    return l;
  }

  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // The value for NOTIFY_SOCKET.
  const std::string& Address() const { return address_; }

  // The next message, or nothing when none came within the timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  NotifyListener() = default;
  int fd_ = -1;
  std::string path_;
  std::string address_;
};

}  // namespace strova::platform::service
