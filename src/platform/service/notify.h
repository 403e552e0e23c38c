// The service manager's notification socket (systemd Type=notify).
#pragma once

#include <string>

#include "core/error.h"

namespace strova::platform::service {

// The variable that names the manager's datagram socket: a path, or an
// abstract-namespace name written with a leading "@".
inline constexpr const char* kNotifySocketEnv = "NOTIFY_SOCKET";

// Sends one state message ("READY=1", "STOPPING=1") to the socket named by
// NOTIFY_SOCKET. Fails when the variable is unset or empty, or the message
// cannot be sent.
Error Notify(const std::string& state);

}  // namespace strova::platform::service
