// The restore privilege: the Linux stand-in raises the capabilities a restore
// needs to set owners, modes and times on files of other users.
#pragma once

#include "core/error.h"

namespace strova::platform::privilege {

// Moves CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER and CAP_FSETID from the
// permitted into the effective set; those not permitted are skipped (the
// process then goes on without them). Only a failed capset is an error.
Error EnableRestorePrivilege();

}  // namespace strova::platform::privilege
