// A SendFiles request in its wire form, put together before it is sent: the
// bytes protobuf's serialization of the request gives, with the data of
// large blocks not copied but referred to where the block's reader put it.
//
// Serialising a request as the stream sends it copies every block's bytes
// into gRPC's buffers on the sending thread, while the request's receipt is
// what the next request waits for: half a millisecond of the round trip of a
// request of 2 MiB. Built here while the previous request awaits its
// receipt, the request goes out as it is, and its large blocks are never
// copied before the transport encrypts them.
//
//   datatransport::SendFilesRequest req;   // data of the blocks below left empty
//   std::vector<WireBlock> blocks = {{index, bytes, keeper}};
//   grpc::ByteBuffer wire = EncodeSendFiles(req, blocks);
//   stream->Send(wire);                     // the bytes of the whole request
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "datatransport/datatransport.pb.h"

namespace strova::helpers {

// The data of the block at `content` (an index into the request's content,
// whose block holds no data of its own), kept alive by `keeper` for as long
// as the wire form exists; without a keeper the bytes are copied.
struct WireBlock {
  int content = 0;
  std::string_view data;
  std::shared_ptr<const void> keeper;
};

// Blocks from this size on are referred to; smaller ones are copied beside
// the entries around them, where one copy costs less than a slice of their
// own for the transport to go through.
inline constexpr size_t kWireReferMin = 64 << 10;

// The wire form of `request` with the data of `blocks` (in content order,
// each naming a block of the request) in place: byte for byte what
// serialising the request with that data set gives.
grpc::ByteBuffer EncodeSendFiles(const datatransport::SendFilesRequest& request, std::span<const WireBlock> blocks);

}  // namespace strova::helpers
