// The include side of a path filter: a path is included when it lies below
// an include or on the way to one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tree/matcher/matcher.h"

namespace strova::matcher {

class PrefixIncludeList final : public Matcher {
 public:
  explicit PrefixIncludeList(std::vector<std::string> includes);

  // True when the lower-cased path begins with a lower-cased include or an
  // include begins with the path. These are plain text prefixes, not whole
  // path components: the include \users\bob also takes \users\bobby. The
  // second direction keeps the folders that lead to an include walkable.
  // An empty list matches nothing.
  bool Match(std::string_view path) const override;

  // The includes, lower-cased, in the order given.
  const std::vector<std::string>& includes() const { return includes_; }

 private:
  std::vector<std::string> includes_;
};

}  // namespace strova::matcher
