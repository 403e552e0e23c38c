// Who is at the other end of a loopback connection. Any local user can
// connect to a port on 127.0.0.1, so a service meant for this process alone
// must ask the kernel who owns the connecting socket.
#pragma once

#include <sys/types.h>

#include "core/result.h"

namespace strova::platform::netproxy {

// The user that owns the socket at the other end of the accepted IPv4
// loopback connection `fd`, from the kernel's socket diagnostics (the same
// source as `ss -e`). Fails when that socket cannot be found, for example
// because it is already closed.
Result<uid_t> LoopbackPeerOwner(int fd);

}  // namespace strova::platform::netproxy
