// Node hashes that are easy to tell apart in the tests of trees and of what
// acknowledges them, and a node given the hashes a walk would.
#pragma once

#include <cstdint>

#include "filesystem/file_info.h"
#include "tree/node.h"

namespace strova::testsupport {

// The node hash whose every byte is `b`.
inline tree::NodeHash FilledHash(uint8_t b) {
  tree::NodeHash h;
  h.fill(b);
  return h;
}

// Gives `n` the type, size, inode and hashes that the walk takes from the
// entry's `info`, as it does before the backup's stages run.
inline void TakeWalk(tree::Node& n, const filesystem::FileInfo& info) {
  n.Type = info.Type;
  n.Size = info.Size;
  n.file_id = info.file_id;
  n.buildAttrHash(info);
  if (info.Type != filesystem::FILE_DIRECTORY) n.buildFileHash(info);
}

}  // namespace strova::testsupport
