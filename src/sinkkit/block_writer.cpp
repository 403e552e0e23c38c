/*
 * Write asks FilterBlock about each chunk at the running offset, hands kept chunks to
 * OnWriteBlock, then advances the offset by the chunk's length.
 */
#include "sinkkit/block_writer.h"

namespace strova::sinkkit {

Result<size_t> BlockWriter::Write(std::string_view p) {
  auto [keep, err] = FilterBlock(offset_, p);
  if (err) return Result<size_t>(0, err);
  if (keep) {
    if (Error e = OnWriteBlock(offset_, p)) return Result<size_t>(0, e);
  }
  offset_ += static_cast<int64_t>(p.size());
  return p.size();
}

}  // namespace strova::sinkkit
