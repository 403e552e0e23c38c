/*
 * Lower-cases the includes once when built and each path on every call, then matches when either
 * string is a plain text prefix of the other.
 */
#include "tree/matcher/prefix_include_list.h"

#include "tree/matcher/lower_case.h"

namespace strova::matcher {

PrefixIncludeList::PrefixIncludeList(std::vector<std::string> includes) {
  includes_.reserve(includes.size());
  for (const std::string& include : includes) includes_.push_back(ToLower(include));
}

bool PrefixIncludeList::Match(std::string_view path) const {
  // Kept per thread, so a call reuses one buffer instead of allocating a new string each time.
  thread_local std::string lowered;
  lowered.clear();
  AppendLower(path, lowered);
  std::string_view p = lowered;
  for (const std::string& include : includes_) {
    if (p.starts_with(include) || std::string_view(include).starts_with(p)) return true;
  }
  return false;
}

}  // namespace strova::matcher
