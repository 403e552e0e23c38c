// Opening a path below a root folder so that the result can never lie
// outside it: no "..", no symbolic link and no mount crossing is followed on
// the way, on any kernel. Where the kernel offers openat2, RESOLVE_BENEATH
// with RESOLVE_NO_SYMLINKS and RESOLVE_NO_XDEV does it in one call. Where it
// has none (before 5.6), or refuses it (container profiles that answer EPERM),
// the path is walked one component at a time, as systemd's chase_symlinks
// does: each folder opened with O_NOFOLLOW | O_DIRECTORY below the one before
// and checked to be on the root's mount, the last component with the
// caller's flags and O_NOFOLLOW. Both ways fail a link anywhere on the path
// with ELOOP and a mount crossing or a way above the root with EXDEV.
//
// A refused openat2 is told once per process as a warning that names the
// cause; a missing one once as an information line.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/fs/find_data.h"

namespace strova::platform::fs {

// How a path below the root is looked up.
enum class BeneathLookup {
  // openat2 where the kernel offers and allows it, else kWalk.
  kKernel,
  // One component at a time, whatever the kernel offers: what a kernel
  // without openat2 gets, asked for by tests to check that way on any
  // kernel.
  kWalk,
};

// `relative` below `root`, joined with one "/": the path errors name.
std::string JoinedPath(const std::string& root, std::string_view relative);

// Opens `relative` (no leading "/"; empty or "." for the root itself) below
// the open folder `rootfd` with the open(2) `flags`. `root` is the folder's
// path; errors name it and the relative path joined.
Result<UniqueFd> OpenBeneathAt(int rootfd, const std::string& root, std::string_view relative, int flags,
                               BeneathLookup lookup = BeneathLookup::kKernel);

}  // namespace strova::platform::fs
