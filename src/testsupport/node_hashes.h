// Node hashes that are easy to tell apart in the tests of trees and of what
// acknowledges them.
#pragma once

#include <cstdint>

#include "tree/node.h"

namespace strova::testsupport {

// The node hash whose every byte is `b`.
inline tree::NodeHash FilledHash(uint8_t b) {
  tree::NodeHash h;
  h.fill(b);
  return h;
}

}  // namespace strova::testsupport
