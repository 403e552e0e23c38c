// The tray program's side of the agent's local socket, for tests: one
// request per connection, the whole reply read until the agent closes.
#pragma once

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

}  // namespace strova::testsupport
