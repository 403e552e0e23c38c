/*
 * Validates and MD5-hashes single blocks, ties them to their node and offset, checks them against
 * the stored block, and streams a reader into a writer through one block-sized buffer. CopyBlocks
 * reads, writes whatever arrived, and only then looks at the read's error. Every failure it
 * returns carries the side it came from.
 */
#include "tree/block.h"

#include <optional>
#include <vector>

#include "tree/md5.h"
#include "tree/volume_index_provider.h"

namespace strova::tree {
namespace {

const Error errInvalidWrite = Error::New("invalid write result");
const Error kErrShortWrite = Error::New("short write");

// "%w: %v": recognisable as the sentinel, carrying the cause's text.
Error SideError(const Error& side, const Error& cause) {
  // Is(err, ErrWriter) still matches, while the text reads, for example, "writer error: disk
  // full".
  return WrapText(side, side.Text() + ": " + cause.Text());
}

}  // namespace

const Error ErrReader = Error::New("reader error");
const Error ErrWriter = Error::New("writer error");

Result<NodeHash> HashBlock(int64_t offset, std::string_view data) {
  // A bitmask test, so offset 100 fails while 786432 (three blocks of 262144) passes.
  if ((offset & (NODE_BLOCK_SIZE - 1)) != 0) {
    return Error::New("provided block offset doesn't match HASH_BLOCK_SIZE");
  }
  if (data.size() > static_cast<size_t>(NODE_BLOCK_SIZE)) {
    return Error::New("provided block size doesn't match HASH_BLOCK_SIZE");
  }
  Md5 h;
  h.Update(data);
  return h.Final();
}

Result<Block> CreateBlock(tree::Node* node, int64_t offset, std::string_view data) {
  if (node == nullptr) return Error::New("provided node is nil");
  auto [hash, err] = HashBlock(offset, data);
  if (err) return err;
  Block b;
  b.Node = node;
  b.Offset = offset;
  b.Size = static_cast<int32_t>(data.size());
  b.Hash = hash;
  b.Data = data;
  return b;
}

Result<bool> CompareBlock(const Ctx&, const Block& block, VolumeIndexProvider& provider) {
  auto [stored, err] = provider.GetBlock(block.Node, block.Offset);
  if (err) return Result<bool>(false, err);
  // A block with no stored row counts as different, without an error.
  if (!stored) return false;
  return stored->Hash == block.Hash;
}

Result<int64_t> CopyBlocks(const Ctx& ctx, Writer& dst, Reader& src) {
  std::vector<char> buf(static_cast<size_t>(NODE_BLOCK_SIZE));
  int64_t written = 0;
  for (;;) {
    if (Error e = ctx->Err()) return Result<int64_t>(written, e);
    auto [n, rerr] = src.Read(std::span<char>(buf.data(), buf.size()));
    if (n > buf.size()) n = buf.size();
    if (n > 0) {
      auto [w, werr] = dst.Write(std::string_view(buf.data(), n));
      // A count above what was given is treated as nothing written, so written never overstates
      // what reached dst.
      if (w > n) {
        w = 0;
        if (!werr) werr = errInvalidWrite;
      }
      written += static_cast<int64_t>(w);
      if (werr) return Result<int64_t>(written, SideError(ErrWriter, werr));
      if (w != n) return Result<int64_t>(written, SideError(ErrWriter, kErrShortWrite));
    }
    // Checked after the write, so bytes that come back together with EOF are still copied.
    if (rerr) {
      if (Is(rerr, kErrEof)) return written;
      return Result<int64_t>(written, SideError(ErrReader, rerr));
    }
  }
}

}  // namespace strova::tree
