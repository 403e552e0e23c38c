#include "agent/rpc/send_files_wire.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strova::helpers {
namespace {

// Field keys (number << 3 | wire type 2, length-delimited) of the fields
// written here: SendFilesRequest.content (5), Content.data (2),
// Block.data (3).
constexpr char kContentKey = (5 << 3) | 2;
constexpr char kContentDataKey = (2 << 3) | 2;
constexpr char kBlockDataKey = (3 << 3) | 2;

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The slices of a wire form as they are gathered: bytes written here, all
// in one buffer whose size is known beforehand (no copy as it grows), and
// referred blocks in between.
class Slices {
 public:
  explicit Slices(size_t written) : buffer_(std::make_shared<std::string>()) { buffer_->reserve(written); }

  std::string& bytes() { return *buffer_; }

  // `data`, kept alive by `keeper` until the transport is done with it.
  void Refer(std::string_view data, const std::shared_ptr<const void>& keeper) {
    EndSegment();
    parts_.push_back({data, keeper, 0, 0});
  }

  // The slices are made once the buffer is final: until then it may move.
  grpc::ByteBuffer Take() {
    EndSegment();
    std::vector<grpc::Slice> slices;
    slices.reserve(parts_.size());
    for (const Part& p : parts_) {
      std::string_view data = p.keeper ? p.data : std::string_view(*buffer_).substr(p.at, p.size);
      auto* held = new std::shared_ptr<const void>(p.keeper ? p.keeper : std::shared_ptr<const void>(buffer_));
      slices.emplace_back(const_cast<char*>(data.data()), data.size(),
                          [](void* h) { delete static_cast<std::shared_ptr<const void>*>(h); }, held);
    }
    return grpc::ByteBuffer(slices.data(), slices.size());
  }

 private:
  struct Part {
    std::string_view data;  // a referred block
    std::shared_ptr<const void> keeper;  // null: bytes [at, at + size) of the buffer
    size_t at;
    size_t size;
  };

  void EndSegment() {
    if (buffer_->size() > segment_) parts_.push_back({{}, nullptr, segment_, buffer_->size() - segment_});
    segment_ = buffer_->size();
  }

  std::shared_ptr<std::string> buffer_;
  size_t segment_ = 0;  // where the bytes not yet in parts_ start
  std::vector<Part> parts_;
};

// The size of a block's message: its other fields (`fields` bytes), then
// its data of `n` bytes, its last field, left out when empty.
size_t BlockSize(size_t fields, size_t n) { return fields + (n == 0 ? 0 : 1 + VarintSize(n) + n); }

// The bytes serialised into `bytes` from `m`, whose size was worked out.
void AppendCached(std::string& bytes, const google::protobuf::MessageLite& m) {
  const size_t at = bytes.size();
  bytes.resize(at + static_cast<size_t>(m.GetCachedSize()));
  m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(bytes.data() + at));
}

}  // namespace

grpc::ByteBuffer EncodeSendFiles(const datatransport::SendFilesRequest& request, std::span<const WireBlock> blocks) {
  // Everything but the content first, as the request's own serialisation
  // puts it: the content is the request's last field.
  datatransport::SendFilesRequest head;
  head.set_backup_uuid(request.backup_uuid());
  head.set_volume_uuid(request.volume_uuid());
  head.set_key(request.key());
  head.set_asset_uuid(request.asset_uuid());
  // First the size of what is written here, so that it is written into one
  // buffer without moving: the sizes worked out now serialise below.
  size_t written = head.ByteSizeLong();
  {
    size_t next = 0;
    for (int i = 0; i < request.content_size(); ++i) {
      const datatransport::SendFilesRequest::Content& content = request.content(i);
      if (next == blocks.size() || blocks[next].content != i) {
        const size_t c = content.ByteSizeLong();
        written += 1 + VarintSize(c) + c;
        continue;
      }
      const WireBlock& b = blocks[next++];
      const size_t n = b.data.size();
      const size_t block = BlockSize(content.data().ByteSizeLong(), n);
      written += 1 + VarintSize(1 + VarintSize(block) + block) + 1 + VarintSize(block) + block;
      if (n >= kWireReferMin && b.keeper) written -= n;
    }
  }
  Slices out(written);
  std::string& bytes = out.bytes();
  AppendCached(bytes, head);
  size_t next = 0;  // the next of `blocks`
  for (int i = 0; i < request.content_size(); ++i) {
    const datatransport::SendFilesRequest::Content& content = request.content(i);
    if (next == blocks.size() || blocks[next].content != i) {
      bytes.push_back(kContentKey);
      PutVarint(bytes, static_cast<size_t>(content.GetCachedSize()));
      AppendCached(bytes, content);
      continue;
    }
    const WireBlock& b = blocks[next++];
    // The block's other fields come before its data, the block's last
    // field: as the block serialises them with its data left empty.
    const size_t n = b.data.size();
    const size_t block = BlockSize(static_cast<size_t>(content.data().GetCachedSize()), n);
    bytes.push_back(kContentKey);
    PutVarint(bytes, 1 + VarintSize(block) + block);
    bytes.push_back(kContentDataKey);
    PutVarint(bytes, block);
    AppendCached(bytes, content.data());
    if (n == 0) continue;
    bytes.push_back(kBlockDataKey);
    PutVarint(bytes, n);
    if (n >= kWireReferMin && b.keeper) {
      out.Refer(b.data, b.keeper);
    } else {
      bytes.append(b.data);
    }
  }
  return out.Take();
}

}  // namespace strova::helpers
