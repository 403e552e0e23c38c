/*
 * Checks EncodeSendFiles against protobuf's own serialisation. Each case builds two requests with
 * the same header and content: `whole` has every block's data set, and `bare` leaves it empty and
 * passes the data as WireBlocks instead. The flattened wire form of `bare` must equal
 * `whole.SerializeAsString()` byte for byte. A second test follows the block's shared string
 * through a weak_ptr, showing that the ByteBuffer holds the keeper until it is destroyed and
 * releases it then.
 */
#include "agent/rpc/send_files_wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace strova::helpers {
namespace {

using datatransport::SendFilesRequest;

// Joins the ByteBuffer's slices in order, so written and referred slices compare as the single
// byte run the transport sends; a failed Dump is recorded as a non-fatal failure.
std::string Flat(const grpc::ByteBuffer& wire) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(wire.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The i * 31 term alone repeats every 256 bytes. The i >> 9 term shifts the pattern every 512
// bytes, and the seed differs per item, so a block that is misplaced or read from the wrong buffer
// shows as different bytes.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + (i >> 9));
  return s;
}

// Every field of the request but its content set, whatever fields the
// request has: one the encoder does not write shows as different bytes.
void SetHeader(SendFilesRequest& req) {
  const auto* d = req.GetDescriptor();
  const auto* r = req.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->name() == "content") continue;
    // A repeated header field would need values added rather than set; the test stops there
    // instead of passing with that field unset.
    ASSERT_FALSE(f->is_repeated()) << f->name();
    switch (f->cpp_type()) {
      // Each string names its own field, so two header fields swapped on the wire give different
      // bytes.
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING: r->SetString(&req, f, f->name() + "-value"); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&req, f, -7); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&req, f, 7); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&req, f, -3); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&req, f, 3); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&req, f, true); break;
      // A field of any other type, such as an enum or a message, fails the test until a case is
      // added here.
      default: FAIL() << "a field of a type this test does not set: " << f->name();
    }
  }
}

// An item of a request: a file entry, or a block of `size` bytes.
struct Item {
  // False for a file entry; the remaining fields then go unused.
  bool block = false;
  size_t size = 0;
  uint64_t offset = 0;
  // Set on the block in both requests, so a nonzero value (the "marked block" case) shows that the
  // block's other fields are written ahead of its data.
  uint64_t syn = 0;
  // False passes a null keeper, which makes the encoder copy the data even at or above
  // kWireReferMin.
  bool kept = true;  // given with a keeper
};

TEST(SendFilesWireTest, EncodesTheBytesOfTheWholeRequest) {
  // 127/128 and 16383/16384 are where a varint length grows from one to two bytes and from two to
  // three. kWireReferMin - 1 against kWireReferMin is the switch from copying to referring. An
  // offset of 1 << 40 needs a long varint, and the last case starts with blocks before any file
  // entry.
  const struct {
    const char* name;
    bool header;
    std::vector<Item> items;
  } cases[] = {
      {"nothing", false, {}},
      {"header only", true, {}},
      {"files only", true, {{}, {}, {}}},
      {"a large block", true, {{}, {true, 2 << 20, 0}}},
      {"small blocks", true, {{}, {true, 4096, 0}, {}, {true, 1, 0}, {}, {true, 16384, 262144}}},
      {"an empty block", true, {{}, {true, 0, 0}}},
      {"an empty block at an offset", true, {{}, {true, 0, 786432}}},
      {"sizes around the length boundaries",
       true,
       {{},
        {true, 127, 0},
        {true, 128, 1},
        {true, 16383, 2},
        {true, 16384, 3},
        {true, kWireReferMin - 1, 4},
        {true, kWireReferMin, 5},
        {true, 262144, uint64_t{1} << 40}}},
      {"a marked block", true, {{}, {true, 300000, 262144, 9}}},
      {"large blocks without keepers", true, {{}, {true, 262144, 0, 0, false}, {true, 100000, 262144, 0, false}}},
      {"the rest of a file first", true, {{true, 262144, 524288}, {true, 2000, 786432}, {}, {true, 70000, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendFilesRequest whole, bare;
    if (c.header) {
      SetHeader(whole);
      SetHeader(bare);
    }
    // Sorted in content order, as EncodeSendFiles requires, because items are visited in order.
    std::vector<WireBlock> blocks;
    // Owns every block's string for the whole case, including those given without a keeper, whose
    // WireBlock only views the string.
    std::vector<std::shared_ptr<std::string>> data;
    // Index into the content, counted over files and blocks alike, as WireBlock.content is.
    int n = 0;
    for (const Item& item : c.items) {
      if (!item.block) {
        auto* f = whole.add_content()->mutable_file();
        f->set_name("file-" + std::to_string(n));
        f->set_path("/srv/data/docs");
        f->set_size(12345 + n);
        f->set_mtime(-1);
        f->set_acl(Bytes(40, 'a'));
        *bare.add_content()->mutable_file() = *f;
      } else {
        auto bytes = std::make_shared<std::string>(Bytes(item.size, static_cast<char>('0' + n)));
        auto* b = whole.add_content()->mutable_data();
        b->set_offset(item.offset);
        b->set_syn(item.syn);
        b->set_data(*bytes);
        // The bare block carries only offset and syn; its data arrives through `blocks`.
        auto* e = bare.add_content()->mutable_data();
        e->set_offset(item.offset);
        e->set_syn(item.syn);
        blocks.push_back({n, *bytes, item.kept ? std::shared_ptr<const void>(bytes) : nullptr});
        data.push_back(bytes);
      }
      ++n;
    }
    // EncodeSendFiles relies on cached sizes and ByteSizeLong of `bare` only; `whole` serialises
    // independently, so any difference in layout or lengths shows here.
    EXPECT_EQ(Flat(EncodeSendFiles(bare, blocks)), whole.SerializeAsString());
  }
}

// A 1 MiB block is above kWireReferMin (64 KiB), so it is referred to, not copied, and its keeper
// must travel with the ByteBuffer.
TEST(SendFilesWireTest, KeepsReferredDataAliveUntilTheWireFormGoes) {
  SendFilesRequest bare;
  bare.set_backup_uuid("b");
  bare.add_content()->mutable_file()->set_name("large");
  bare.add_content()->mutable_data();
  auto bytes = std::make_shared<std::string>(Bytes(1 << 20, 'x'));
  const std::string expected = *bytes;
  std::weak_ptr<std::string> watch = bytes;
  // Held in an optional so the wire form can be destroyed partway through the test.
  std::optional<grpc::ByteBuffer> wire = EncodeSendFiles(bare, std::vector<WireBlock>{{1, *bytes, bytes}});
  bytes.reset();
  // The test's own reference is gone, so only the wire form's slices can be keeping the string
  // alive.
  ASSERT_FALSE(watch.expired());
  SendFilesRequest back;
  ASSERT_TRUE(back.ParseFromString(Flat(*wire)));
  // Content 1 is the empty block of `bare`; parsing the flattened bytes back must give its data in
  // place.
  EXPECT_EQ(back.content(1).data().data(), expected);
  wire.reset();
  // Destroying the ByteBuffer runs each slice's release, deleting the held shared_ptr and, with
  // it, the last reference.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace strova::helpers
