// Reads a download batch's blocks on a thread of its own, ahead of the
// dialogue, so that the served stream does not stop to read the store
// between a block request and its data: a restore's speed through the peer
// is then the agent's, not the store's.
//
// Blocks are read in the order they are served; those of digests not yet
// answered are read on the chance they will be asked for, those an answer
// left out are passed over. What is read and not yet taken stays below a
// budget of bytes.
//
//   BlockPrefetch ahead(source, digests, 8, 32 << 20);
//   ahead.Answered(begin, end, wanted);            // after each block request
//   for (size_t k : wanted) auto [data, err] = ahead.Take(k);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "testsupport/peer/storage_model_download.h"

namespace strova::testsupport {

class BlockPrefetch {
 public:
  // `digests`: the blocks in the order they are served; read `chunk` at a
  // time (one look-up in the source for them).
  BlockPrefetch(const DownloadSource& source, std::vector<std::string> digests, size_t chunk, uint64_t budget);
  ~BlockPrefetch();
  BlockPrefetch(const BlockPrefetch&) = delete;
  BlockPrefetch& operator=(const BlockPrefetch&) = delete;

  // Of blocks [begin, end) only `wanted` (ascending) will be taken.
  void Answered(size_t begin, size_t end, const std::vector<size_t>& wanted);
  // The data of block `k`; calls go in ascending order, and the blocks
  // before `k` are dropped. A block whose read failed is read again here,
  // alone, so that its error is its own.
  Result<std::string> Take(size_t k);

 private:
  enum class State : uint8_t { kPending, kRead, kFailed, kPassed };

  void Run();
  // Drops what was read before block `k` (with the lock).
  void DropBefore(size_t k);

  const DownloadSource& source_;
  const std::vector<std::string> digests_;
  const size_t chunk_;
  const uint64_t budget_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<State> state_;
  std::vector<std::string> data_;
  std::vector<bool> wanted_;    // false: passed over when reached
  size_t next_ = 0;             // the next block the thread reads
  size_t floor_ = 0;            // the blocks before it are no longer wanted
  uint64_t held_ = 0;           // bytes read and not yet taken or dropped
  bool stop_ = false;
  std::thread thread_;          // last: starts once the rest is set
};

}  // namespace strova::testsupport
