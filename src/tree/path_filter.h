// Which volume-relative paths take part in a backup or a bundle.
#pragma once

#include <memory>
#include <string_view>

#include "tree/matcher/matcher.h"

namespace strova::tree {

struct PathFilter {
  // Either may be unset: no include list takes every path the excludes leave.
  std::shared_ptr<const matcher::Matcher> Include;
  std::shared_ptr<const matcher::Matcher> Exclude;

  // The volume root "\" is always included. Otherwise an exclude match wins,
  // then the path is included when there is no include list or the list
  // matches it. A folder that is not included is not walked, so nothing below
  // it is included either.
  bool IsPathIncluded(std::string_view path) const;
};

}  // namespace strova::tree
