// Opening a path below a root folder so that the result can never lie
// outside it: no "..", no symbolic link and no mount crossing is followed on
// the way (openat2 with RESOLVE_BENEATH). Where the kernel lacks openat2 the
// path is opened relative to the root with the last component not followed;
// callers hand in lexically cleaned paths, so ".." cannot climb out either way.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/fs/find_data.h"

namespace strova::platform::fs {

// `relative` below `root`, joined with one "/": the path errors name.
std::string JoinedPath(const std::string& root, std::string_view relative);

// Opens `relative` (no leading "/"; empty or "." for the root itself) below
// `root` with the open(2) `flags`. Errors name root and relative path joined.
Result<UniqueFd> OpenBeneath(const std::string& root, std::string_view relative, int flags);

// The same below the open folder `rootfd` (whose path `root` names it in
// errors), for callers that open many paths below one root.
Result<UniqueFd> OpenBeneathAt(int rootfd, const std::string& root, std::string_view relative, int flags);

}  // namespace strova::platform::fs
