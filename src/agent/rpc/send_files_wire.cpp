#include "agent/rpc/send_files_wire.h"

#include <cstdint>
#include <string>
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

// The slices of a wire form as they are gathered: bytes written here, and
// referred blocks in between.
class Slices {
 public:
  std::string& bytes() { return bytes_; }

  // The bytes gathered so far become a slice of their own, not copied.
  void Flush() {
    if (bytes_.empty()) return;
    auto* owned = new std::string(std::move(bytes_));
    slices_.emplace_back(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
    bytes_ = std::string();
  }

  // `data`, kept alive by `keeper` until the transport is done with it.
  void Refer(std::string_view data, const std::shared_ptr<const void>& keeper) {
    Flush();
    auto* held = new std::shared_ptr<const void>(keeper);
    slices_.emplace_back(const_cast<char*>(data.data()), data.size(),
                         [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); }, held);
  }

  grpc::ByteBuffer Take() {
    Flush();
    return grpc::ByteBuffer(slices_.data(), slices_.size());
  }

 private:
  std::string bytes_;
  std::vector<grpc::Slice> slices_;
};

}  // namespace

grpc::ByteBuffer EncodeSendFiles(const datatransport::SendFilesRequest& request, std::span<const WireBlock> blocks) {
  Slices out;
  std::string& bytes = out.bytes();
  // Everything but the content first, as the request's own serialisation
  // puts it: the content is the request's last field.
  {
    datatransport::SendFilesRequest head;
    head.set_backup_uuid(request.backup_uuid());
    head.set_volume_uuid(request.volume_uuid());
    head.set_key(request.key());
    head.set_asset_uuid(request.asset_uuid());
    head.AppendToString(&bytes);
  }
  size_t next = 0;  // the next of `blocks`
  for (int i = 0; i < request.content_size(); ++i) {
    const datatransport::SendFilesRequest::Content& content = request.content(i);
    if (next == blocks.size() || blocks[next].content != i) {
      bytes.push_back(kContentKey);
      PutVarint(bytes, content.ByteSizeLong());
      content.AppendToString(&bytes);
      continue;
    }
    const WireBlock& b = blocks[next++];
    // The block's other fields come before its data, the block's last
    // field: as the block serialises them with its data left empty.
    const std::string fields = content.data().SerializeAsString();
    const size_t n = b.data.size();
    const size_t block = fields.size() + (n == 0 ? 0 : 1 + VarintSize(n) + n);
    bytes.push_back(kContentKey);
    PutVarint(bytes, 1 + VarintSize(block) + block);
    bytes.push_back(kContentDataKey);
    PutVarint(bytes, block);
    bytes += fields;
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
