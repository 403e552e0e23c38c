/*
 * Sends one state message through sd_notify, after refusing an unset or empty NOTIFY_SOCKET.
 */
#include "platform/service/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace strova::platform::service {

Error Notify(const std::string& state) {
  const char* socket = std::getenv(kNotifySocketEnv);
  if (socket == nullptr || *socket == '\0') {
    return Error::New("failed to notify the service manager: NOTIFY_SOCKET is not set");
  }
  // Passing 0 leaves NOTIFY_SOCKET set, so later messages can reach the same socket.
  int rc = sd_notify(/*unset_environment=*/0, state.c_str());
  // sd_notify returns a negative errno, so it is negated for FromErrno.
  if (rc < 0) return Error::FromErrno(-rc, "failed to notify the service manager: ");
  return {};
}

}  // namespace strova::platform::service
