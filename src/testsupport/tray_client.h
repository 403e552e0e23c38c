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
  // The processor time (user and system) the child spent, once finished.
  std::chrono::nanoseconds Cpu() const { return cpu_; }

 private:
  pid_t pid_;
  int ready_fd_;
  int done_fd_;
  std::chrono::nanoseconds cpu_{0};
};

// A process of user `uid` (with the same group id and no supplementary
// groups) that connects `count` times to the socket at `path` without
// waiting for the connections to be taken (only, when the listen queue is
// full, for room in it), and holds them, idle, until Finish.
UserProcess HoldTrayConnections(const std::string& path, uid_t uid, int count);

// A process of user `uid` that connects to the socket at `path` and closes
// each connection at once, sending nothing, in a tight loop until Finish.
// Its connects wait for room in a full listen queue (up to a second) when
// `wait_for_room`, else they fail at once and it tries again. Ready once it
// has made its first connections, and (called again) each time it has made
// kChurnStride more.
inline constexpr int kChurnStride = 20000;
UserProcess ChurnTrayConnections(const std::string& path, uid_t uid, bool wait_for_room);

// Sends `request` as user `uid` from a child process and gives the reply
// that the agent wrote before closing the connection, "<no reply within
// the limit>" when the connection was not closed within `limit` of the
// start of the connect, or "<listen queue full>" when the connect found no
// room in the listen queue. The connect waits for room within the limit
// when `wait_for_room`; otherwise a full queue fails it at once, as it does
// a connect with a time-out in some socket libraries (Python's, say).
std::string TrayRequestAsUser(const std::string& path, uid_t uid, const std::string& request,
                              std::chrono::nanoseconds limit, bool wait_for_room = true);

// A process of user `uid` that makes requests as TrayRequestAsUser does, one
// at a time when told: a test that measures the agent while users ask
// forks nothing meanwhile (a fork makes the agent's threads pay for
// copying the pages they write next).
class TrayUser {
 public:
  TrayUser(const std::string& path, uid_t uid);
  ~TrayUser();
  TrayUser(const TrayUser&) = delete;
  TrayUser& operator=(const TrayUser&) = delete;

  // As TrayRequestAsUser.
  std::string Request(const std::string& request, std::chrono::nanoseconds limit, bool wait_for_room);

 private:
  pid_t pid_ = -1;
  int orders_ = -1;
  int outcomes_ = -1;
};

}  // namespace strova::testsupport
