/*
 * Decides in a fixed order, root first, then excludes, then the include list, and traces why each
 * path was dropped.
 */
#include "tree/path_filter.h"

#include "log/log.h"

namespace strova::tree {

bool PathFilter::IsPathIncluded(std::string_view path) const {
  if (path == "\\") return true;
  if (Exclude && Exclude->Match(path)) {
    log::Trace("Explicitly excluding path", "path", path);
    return false;
  }
  if (!Include || Include->Match(path)) return true;
  log::Trace("Implicitly excluding path", "path", path);
  return false;
}

}  // namespace strova::tree
