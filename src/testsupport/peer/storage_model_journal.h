// The journal of a storage model kept in a folder: the requests it answered
// but has not yet written into its database. Part of the storage model
// (storage_model.h); not for its callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>

#include "core/result.h"
#include "datatransport/datatransport.pb.h"
#include "platform/fs/find_data.h"
#include "testsupport/peer/storage_model_digests.h"

namespace strova::testsupport::internal {

// gRPC's default limit on a received message, which the storage service
// keeps; no journal record holds more.
inline constexpr size_t kMaxRequestBytes = 4 << 20;

// A request answered and waiting to be written into the database.
struct QueuedRequest {
  uint64_t seq = 0;
  bool discarded = false;  // its blocks are not stored (DiscardBlocks)
  datatransport::SendFilesRequest request;  // its blocks' bytes moved to `blocks`
  std::vector<std::string> blocks;
  std::unique_ptr<BlockDigests> md5s;  // of `blocks`, worked out meanwhile

  // Moves the blocks' bytes out of `request` into `blocks` (empty ones
  // when discarded).
  void TakeBlocks();
  // Starts working out `md5s` on `pool`; `blocks` must not change
  // afterwards.
  void StartDigests(DigestPool& pool);
};

// What a request holds, read from its wire form without turning it into a
// message: enough to check it and count it before it is journalled and
// answered. `valid` is false for what would not parse as a request: a
// malformed field, or text that is not UTF-8 where a message's text field
// must be.
struct RequestOutline {
  bool valid = false;
  std::string volume_uuid;
  bool block_first = false;  // its first item is a block (one without its file)
  int64_t blocks = 0, block_bytes = 0;
};
RequestOutline OutlineRequest(google::protobuf::io::ZeroCopyInputStream* wire);

// The requests a model on a folder has answered but not yet written into
// its database, in the order they came. A record: a fixed header, then
// either the request with its blocks' bytes taken out, the size of each
// block and the blocks' bytes, or (flag 2) the request as it came on the
// wire. The header holds the MD5 of what precedes the bytes (of itself
// alone for a request in its wire form: hashing 2 MiB would hold up every
// receipt) and is written after them, so a record cut short by a stop in
// the middle of its append (and so never answered) is told from a whole
// one; it and anything after it are dropped. An older header left in its
// place is told by its number, which is never above the one before it.
// Once every record is in the database the next ones are written over them
// from the start. Numbers are in the machine's order: the folder is this
// machine's.
class RequestJournal {
 public:
  // Opens (creates) the journal at `path` and hands each whole record
  // numbered after `applied` to `replay`, in order; `last` gets the highest
  // number found (at least `applied`). The journal is emptied once every
  // record was replayed.
  static Result<std::unique_ptr<RequestJournal>> Open(const std::string& path, uint64_t applied,
                                                      const std::function<Error(QueuedRequest&)>& replay,
                                                      uint64_t* last);

  // Appends one record: `meta` is the request without its blocks' bytes.
  Error Append(uint64_t seq, bool discarded, const std::string& meta, const std::vector<std::string>& blocks);
  // Appends one record of a request in its wire form, given in pieces.
  Error AppendWire(uint64_t seq, bool discarded, std::span<const std::string_view> wire);

  // Drops every record: called only when all of them are in the database.
  // The next record is written over the first.
  void Clear();

  uint64_t size() const { return end_; }

 private:
  static constexpr char kMagic[4] = {'S', 'R', 'J', '1'};
  static constexpr uint32_t kWire = 2;
  struct Header {
    char magic[4];
    uint32_t meta;    // bytes of the request without its blocks' bytes
    uint32_t blocks;  // blocks, each with its size (32 bits) after the request
    uint32_t flags;   // 1: the blocks were discarded; 2: `meta` is the request's wire form, blocks and all
    uint64_t seq;
    uint64_t data;  // bytes of all blocks
    char check[32];  // MD5 (hexadecimal) of the above, the request and the sizes
  };
  static_assert(sizeof(Header) == 64);

  static std::string Check(const Header& h, std::string_view meta, std::string_view sizes);

  RequestJournal() = default;

  Error ReadExactly(uint64_t at, std::string* out, size_t n) const;
  // The end of the whole record at `at`; 0 when what is there is not one
  // or is numbered at most `previous`. Only a record numbered above
  // `applied` is read into `r` (its number always is).
  Result<uint64_t> ReadRecord(uint64_t at, uint64_t size, uint64_t previous, uint64_t applied,
                              QueuedRequest* r) const;

  platform::fs::UniqueFd fd_;
  std::string path_;
  uint64_t end_ = 0;
};

}  // namespace strova::testsupport::internal
