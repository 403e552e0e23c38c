// A byte sink that numbers each written chunk by its offset in the stream,
// lets a filter drop chunks, and passes the others on.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/io.h"
#include "core/result.h"

namespace strova::sinkkit {

// Copying a file through a 262144-byte buffer into a BlockWriter yields the
// chunks at offsets 0, 262144, 524288, ... Callbacks run inside Write; one
// thread at a time.
class BlockWriter : public Writer {
 public:
  std::function<Error(int64_t offset, std::string_view block)> OnWriteBlock;
  // Whether to pass the chunk on.
  std::function<Result<bool>(int64_t offset, std::string_view block)> FilterBlock;

  // Filter, then pass on when kept. The offset advances by the chunk's length
  // whether or not it was kept; a callback error returns (0, that error) and
  // leaves the offset unchanged.
  Result<size_t> Write(std::string_view p) override;

  // The count of bytes written so far.
  int64_t Offset() const { return offset_; }

 private:
  int64_t offset_ = 0;
};

}  // namespace strova::sinkkit
