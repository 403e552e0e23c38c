// Which boot of the machine the process runs in.
#pragma once

#include <string>

namespace strova::platform {

// The kernel's random identifier of the current boot (36 characters), the
// same for every process until the machine starts again; "" when the
// kernel does not tell it. What was written to a file but not synced
// survives the writer's end, killed or not, and is lost only with the
// boot it was written in: a boot identifier kept beside it tells whether
// that could have happened.
std::string BootId();

}  // namespace strova::platform
