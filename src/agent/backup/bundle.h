// The unit that travels through a volume's backup pipeline (read, send,
// acknowledge) and the weights that bound it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sinkkit/handoff.h"
#include "tree/block.h"
#include "tree/node.h"

namespace strova::tasks {

// The least weight of one change in a bundle.
inline constexpr uint64_t FILE_HEADER_SIZE = 512;
// The most weight of one bundle: about 2 MiB of data per send request.
inline constexpr uint64_t SEND_BUNDLE_SIZE = 2097152;
// Bytes of a file entry on the wire besides its name, folder path and
// security descriptor: field tags, lengths, times, size and attribute bits,
// with room to spare.
inline constexpr uint64_t kFileEntryOverhead = 128;

// One unit of a volume's pipeline. Items are changes and blocks in change
// list order, each change followed directly by the blocks read for it; a
// bundle may end inside a file, so the next one can begin with a block.
// The items refer to nodes of the volume's built tree (and to removed rows
// of its change list), which outlive every stage.
struct Bundle {
  // 0 for the first bundle of a volume, then 1, 2, ... in hand-off order.
  int64_t ID = 0;
  std::vector<tree::Item> Content;
  // Set by the send stage on a bundle whose request may have reached the
  // storage service while its receipt never came (the backup ended first):
  // the acknowledge stage marks its entries instead of storing them.
  bool no_receipt = false;
};

// The unbuffered hand-off between two stages; the stage that sends closes it
// when it ends.
using BundleHandoff = sinkkit::Handoff<Bundle>;

// The weight of a change: at least FILE_HEADER_SIZE, and never less than
// what its file entry takes on the wire (name, the folder's absolute path
// and the security descriptor can be large), so that a bundle's request
// stays near SEND_BUNDLE_SIZE whatever the metadata.
inline uint64_t ChangeWeight(size_t name_len, size_t folder_path_len, size_t acl_len) {
  uint64_t encoded = kFileEntryOverhead + name_len + folder_path_len + acl_len;
  return encoded > FILE_HEADER_SIZE ? encoded : FILE_HEADER_SIZE;
}

}  // namespace strova::tasks
