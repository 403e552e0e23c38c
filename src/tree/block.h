// Fixed-size blocks of file contents with their own MD5 hashes: creating and
// hashing one, comparing it with the tree database, and copying a stream
// block by block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/result.h"
#include "tree/node.h"

namespace strova::tree {

class VolumeIndexProvider;

// The read and write sides of CopyBlocks; compare with Is().
extern const Error ErrReader;  // "reader error"
extern const Error ErrWriter;  // "writer error"

// One block of a file.
struct Block {
  // The file the block belongs to.
  tree::Node* Node = nullptr;
  // A multiple of NODE_BLOCK_SIZE.
  int64_t Offset = 0;
  // Bytes in Data; 0 for a block read from the tree database.
  int32_t Size = 0;
  NodeHash Hash{};
  // The contents: a view of the caller's bytes, or of those Own was given.
  std::string_view Data;
  // The last item of its file's data (see Change::data_follows): writing it
  // back stores the file's real data hash.
  bool completes_file = false;
  // On the last item of a file that ended before the size its entry
  // declared: the size its data covers (else -1). The entry is declared
  // again after this block with that size, and no block row is kept from
  // there on.
  int64_t redeclare = -1;

  // Makes the block own the bytes `data` that `keeper` keeps alive, without
  // a copy: for a buffer read for this block alone.
  void Own(std::shared_ptr<const void> keeper, std::string_view data) {
    owned_ = std::move(keeper);
    Data = data;
  }
  // What keeps Data alive when Own gave it; null for the caller's bytes.
  const std::shared_ptr<const void>& keeper() const { return owned_; }

 private:
  std::shared_ptr<const void> owned_;
};

// One acknowledged item to write back: a change or a block.
using Item = std::variant<Change, Block>;

// The MD5 of one block. Fails when the offset is not a multiple of
// NODE_BLOCK_SIZE or the data is longer than one block; shorter blocks are
// valid at any offset.
Result<NodeHash> HashBlock(int64_t offset, std::string_view data);

// A block of `node` at `offset` over `data` (not copied), hashed.
Result<Block> CreateBlock(tree::Node* node, int64_t offset, std::string_view data);

// Whether the tree database holds the same hash for the block's node and
// offset; false when it holds none. The context is not consulted.
Result<bool> CompareBlock(const Ctx& ctx, const Block& block, VolumeIndexProvider& provider);

// Copies src into dst through one buffer of NODE_BLOCK_SIZE bytes, checking
// the context before each read, and returns the bytes written. A write
// failure is ErrWriter with the cause's text ("writer error: <cause>"), a
// read failure likewise ErrReader; cancellation returns the context's error.
Result<int64_t> CopyBlocks(const Ctx& ctx, Writer& dst, Reader& src);

}  // namespace strova::tree
