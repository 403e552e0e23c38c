// The tray program's side of the agent's local socket, for tests: one
// request per connection, the whole reply read until the agent closes.
#pragma once

#include <string>

#include "core/result.h"

namespace strova::testsupport {

// Connects to `path`, sends `request` in one write and returns everything
// the agent answered before closing the connection.
Result<std::string> TrayRequest(const std::string& path, const std::string& request);

}  // namespace strova::testsupport
