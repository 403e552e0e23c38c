// The storage service's side of the restore dialogue (DownloadFiles), served
// from stored entries: the selected entries in batches, the digests of the
// requested files' blocks, then the data of the requested blocks.
//
//   peer->OnBidi<DownloadFilesRequest, DownloadFilesReply>(kDownloadFilesMethod,
//       ServeDownloadFrom(entries, options));
//
// Faults for tests: a stream that fails after a number of replies, and
// hooks that rewrite batches and replies into hostile ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "datatransport/datatransport.grpc.pb.h"
#include "platform/fs/find_data.h"
#include "testsupport/peer/test_peer.h"

namespace strova::testsupport {

inline constexpr const char* kDownloadFilesMethod = "/datatransport.DataStorage/DownloadFiles";

// One stored entry: its record and, for a file, its contents block by block
// (262144 bytes each, the last one shorter).
struct StoredEntry {
  datatransport::File file;
  std::vector<std::string> blocks;
};

struct DownloadOptions {
  size_t batch_size = 1000;       // entries per file reply
  size_t digests_per_reply = 256;  // block digests per block reply
  size_t blocks_per_data = 8;      // blocks per data reply
  // Ends the stream with UNAVAILABLE instead of sending reply number N
  // (counted from 1); 0 never.
  size_t fail_before_reply = 0;
  // Ends the stream normally (OK) instead of sending reply number N, as a
  // service that stops short of what was asked; 0 never.
  size_t end_before_reply = 0;
  // Rewrites each batch, each block reply and each data reply before it is
  // sent (hostile entries, out-of-range blocks).
  std::function<void(datatransport::DownloadFilesReply&)> tamper;
};

// What one served stream was asked for.
struct DownloadCounters {
  std::atomic<uint64_t> files_requested{0};
  std::atomic<uint64_t> blocks_requested{0};
  std::atomic<uint64_t> blocks_sent{0};
};

// An entry as a download reads it from its source: the record and the MD5
// digest (16 bytes) of each block in offset order; the blocks' data is read
// by digest when it is asked for.
struct SourceEntry {
  datatransport::File file;
  std::vector<std::string> digests;
};

// One pass over a source's entries, in the source's order.
class DownloadCursor {
 public:
  virtual ~DownloadCursor() = default;
  // Up to `limit` entries after those returned before; none at the end.
  virtual Result<std::vector<SourceEntry>> Next(size_t limit) = 0;
};

// What downloads are served from; used by every stream of the handler at
// once, so safe from any thread.
class DownloadSource {
 public:
  virtual ~DownloadSource() = default;
  virtual std::unique_ptr<DownloadCursor> Entries() const = 0;
  // The data of the block with this digest.
  virtual Result<std::string> Block(const std::string& digest) const = 0;
  // The data of the blocks with these digests, in order: one look-up for
  // them all where the source can (the default asks Block for each).
  virtual Result<std::vector<std::string>> Blocks(const std::vector<std::string>& digests) const;
};

// The handler; `counters` (optional) adds up every stream it serves. The
// source is read batch by batch as the stream goes on.
BidiHandler<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply> ServeDownloadFrom(
    std::shared_ptr<const DownloadSource> source, DownloadOptions options = {},
    std::shared_ptr<DownloadCounters> counters = nullptr);
// The same from entries held in memory.
BidiHandler<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply> ServeDownloadFrom(
    std::vector<StoredEntry> entries, DownloadOptions options = {},
    std::shared_ptr<DownloadCounters> counters = nullptr);

// Stored entries of a folder tree as a backup of the volume mounted at
// `mountpoint` would record them: the root folder (named "\\", at the mount
// point) and every entry below it with its recorded folder path, metadata
// and contents, the agent's tree-database folder left out.
Result<std::vector<StoredEntry>> EntriesFromTree(const std::string& mountpoint);

// The same entries one at a time, in the same order, each handed to `take`
// as soon as it is read: a large tree never has to be held whole.
Error ForEachEntryOfTree(const std::string& mountpoint, const std::function<Error(StoredEntry)>& take);

// A compact store of entries for large downloads: the records and their
// blocks' digests stay in memory, each distinct block's bytes go once into a
// pack file and are read back from it (through the system's file cache)
// when a stream asks for them, so that serving costs a read per block
// instead of memory for every byte of the tree.
//
//   auto [pack, err] = PackedSource::Create(dir + "/blocks.pack");
//   for (...) pack->Add(std::move(entry));       // before any stream starts
//   peer->OnBidi<...>(kDownloadFilesMethod, ServeDownloadFrom(pack));
class PackedSource final : public DownloadSource {
 public:
  // Creates (or empties) the pack file at `pack_path`.
  static Result<std::shared_ptr<PackedSource>> Create(const std::string& pack_path);

  // Appends an entry after those added before, its blocks into the pack.
  // Not while the source is served.
  Error Add(StoredEntry entry);
  // The bytes of the distinct blocks in the pack.
  uint64_t PackBytes() const { return end_; }

  std::unique_ptr<DownloadCursor> Entries() const override;
  Result<std::string> Block(const std::string& digest) const override;

 private:
  PackedSource() = default;

  struct Place {
    uint64_t at = 0;
    size_t size = 0;
  };
  std::string path_;
  platform::fs::UniqueFd fd_;
  uint64_t end_ = 0;
  std::vector<SourceEntry> entries_;
  std::unordered_map<std::string, Place> places_;
};

}  // namespace strova::testsupport
