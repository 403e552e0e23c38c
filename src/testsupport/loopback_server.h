// A TCP server on 127.0.0.1 for tests of code that dials out.
#pragma once

#include <functional>
#include <thread>

namespace strova::testsupport {

// Listens at a port the kernel picks and runs `serve` on a thread of its
// own with the listening socket. The destructor shuts that socket down,
// which ends the accept `serve` waits in (it then fails), and joins the
// thread, so `serve` must return once accept fails.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int listen_fd)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace strova::testsupport
