// Path matchers of the backup's path filter.
//
// Both matchers compare without regard to case: they lower-case the path
// (and their own patterns, once, when they are built) with the simple
// per-character Unicode mapping, so "\USERS\Ænne" and "\users\ænne" are the
// same text. Matching never fails.
//
// Match is const and safe to call from several threads at once; the scratch
// space it needs lives in per-thread buffers, so a walk over millions of
// paths makes no allocation per call once the buffers have grown.
#pragma once

#include <string_view>

namespace strova::matcher {

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view path) const = 0;
};

}  // namespace strova::matcher
