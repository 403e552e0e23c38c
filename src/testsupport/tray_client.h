// The tray program's side of the agent's local socket, for tests: one
// request per connection, the whole reply read until the agent closes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/result.h"

namespace strova::testsupport {

// Connects to `path`, sends `request` in one write and returns everything
// the agent answered before closing the connection.
Result<std::string> TrayRequest(const std::string& path, const std::string& request);

// For tests that hold a connection open between its steps. Connects to the
// socket at `path` as the tray does and gives the descriptor; a failed
// connect fails the running test.
int ConnectTray(const std::string& path);

// Everything the agent writes on `fd` until it closes the connection, which
// is then closed here too. A reply that stalls for 30 seconds fails the
// running test and gives what came before it.
std::string ReadReply(int fd);

// A child process that runs as another user (needs root, see other_user.h)
// and holds what it opened until Finish.
class UserProcess {
 public:
  UserProcess(pid_t pid, int ready_fd, int done_fd) : pid_(pid), ready_fd_(ready_fd), done_fd_(done_fd) {}
  UserProcess(UserProcess&& o) noexcept;
  UserProcess& operator=(UserProcess&&) = delete;
  ~UserProcess();

  // Waits until the child has done its part; false when it failed first.
  bool Ready();
  // Lets the child end and waits for it; true when it ended without error.
  bool Finish();

 private:
  pid_t pid_;
  int ready_fd_;
  int done_fd_;
};

// A process of user `uid` (with the same group id and no supplementary
// groups) that connects `count` times to the socket at `path` without
// waiting for the connections to be taken (only, when the listen queue is
// full, for room in it), and holds them, idle, until Finish.
UserProcess HoldTrayConnections(const std::string& path, uid_t uid, int count);

// Sends `request` as user `uid` from a child process and gives the reply
// that the agent wrote before closing the connection, or "<no reply within
// the limit>" when the connection was not closed within `limit` of the
// connect.
std::string TrayRequestAsUser(const std::string& path, uid_t uid, const std::string& request,
                              std::chrono::nanoseconds limit);

}  // namespace strova::testsupport
