/*
 * Sorts wrapped errors by the errno or status code they keep, and builds errno errors whose text
 * starts with the call and path.
 */
#include "platform/fs/errors.h"

#include <cerrno>
#include <optional>
#include <string>

namespace strova::platform::fs {

// An error that carries no errno can still match through kErrorNotFound.
bool IsNotFound(const Error& err) {
  const std::optional<int> e = SysErrnoOf(err);
  if (e && *e == ENOENT) return true;
  return CodeOf(err) == kErrorNotFound;
}

bool IsNoSpaceOrReadOnly(const Error& err) {
  const std::optional<int> e = SysErrnoOf(err);
  return e && (*e == ENOSPC || *e == EDQUOT || *e == EROFS);
}

Error ErrnoFor(int err, std::string_view op, std::string_view path) {
  std::string prefix(op);
  prefix += ' ';
  prefix += path;
  prefix += ": ";
  return Error::FromErrno(err, prefix);
}

}  // namespace strova::platform::fs
