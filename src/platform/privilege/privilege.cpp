/*
 * Raises each of four file-ownership capabilities that the permitted set already holds into the
 * effective set with a single write-back; unpermitted ones are skipped silently.
 */
#include "platform/privilege/privilege.h"

#include <sys/capability.h>

#include <cerrno>
#include <vector>

namespace strova::platform::privilege {

Error EnableRestorePrivilege() {
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return Error::FromErrno(errno, "failed to read process capabilities: ");
  const cap_value_t wanted[] = {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_FSETID};
  std::vector<cap_value_t> raise;
  for (cap_value_t c : wanted) {
    cap_flag_value_t permitted = CAP_CLEAR;
    // A failed query is treated like a cleared flag, so that capability is skipped instead of
    // failing the call.
    if (cap_get_flag(caps, c, CAP_PERMITTED, &permitted) == 0 && permitted == CAP_SET) {
      raise.push_back(c);
    }
  }
  Error err;
  if (!raise.empty()) {
    if (cap_set_flag(caps, CAP_EFFECTIVE, static_cast<int>(raise.size()), raise.data(),
                     CAP_SET) != 0 ||
        cap_set_proc(caps) != 0) {
      err = Error::FromErrno(errno, "failed to raise restore capabilities: ");
    }
  }
  cap_free(caps);
  return err;
}

}  // namespace strova::platform::privilege
