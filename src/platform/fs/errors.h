// Errors of the platform's calls, told apart by kind rather than by their
// system numbers, so that code above the platform asks "is it missing?"
// instead of comparing an errno.
#pragma once

#include <string_view>

#include "core/error.h"

namespace strova::platform::fs {

// The status code of the platform's "element not found", which calls that
// do not stand on a file of their own (the credential store) fail with for
// an absent element.
inline constexpr int kErrorNotFound = 1168;

// Whether `err`, at any depth of wrapping, says that what was asked for
// does not exist: a system call that failed with ENOENT, or the code
// kErrorNotFound. Headers say which of their calls fail so.
bool IsNotFound(const Error& err);

// Whether `err`, at any depth of wrapping, is a system call's failure for
// want of space (ENOSPC, EDQUOT) or on a read-only file system (EROFS).
bool IsNoSpaceOrReadOnly(const Error& err);

// The failure of the system call `op` on `path` with the errno `err`: the
// text "op path: <strerror>", the errno kept for SysErrnoOf and IsNotFound.
Error ErrnoFor(int err, std::string_view op, std::string_view path);

}  // namespace strova::platform::fs
