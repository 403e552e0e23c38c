/*
 * Binds a listening socket on the loopback address, reads back its port and hands the socket to
 * `serve` on a thread; destruction unblocks the socket, joins the thread, then closes the socket.
 */
#include "testsupport/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace strova::testsupport {

LoopbackServer::LoopbackServer(std::function<void(int listen_fd)> serve) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd_, 8), 0);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([fd = fd_, serve = std::move(serve)] { serve(fd); });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // Closing only after the join keeps the descriptor number from being reused while `serve` may
  // still use it.
  thread_.join();
  ::close(fd_);
}

}  // namespace strova::testsupport
