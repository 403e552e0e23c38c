// The MD5 of each block of a request the storage model receives, worked out
// beside the storing of that request. Part of the storage model
// (storage_model.h); not for its callers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datatransport/datatransport.pb.h"

namespace strova::testsupport::internal {

class BlockDigests;

// The threads that work out the digests of a model's requests. They start
// with the first request and serve every request after: a request's
// receipt waits for the request's digests to be started, and starting
// threads for each one cost more than hashing its small blocks.
class DigestPool {
 public:
  // Hashing threads for one request at most.
  static constexpr size_t kThreads = 4;

  DigestPool();
  DigestPool(const DigestPool&) = delete;
  DigestPool& operator=(const DigestPool&) = delete;
  // Joins the threads; every BlockDigests of the pool must be gone.
  ~DigestPool();

 private:
  friend class BlockDigests;

  // `helpers` threads join in on `d`'s blocks, in the order offered.
  void Offer(BlockDigests* d, size_t helpers);
  // No thread takes `d` up from now on, and none is still at work on it.
  void Withdraw(BlockDigests* d);
  void Run();

  std::mutex mu_;
  std::condition_variable work_;  // an offer, or stopping_
  std::condition_variable left_;  // a thread left its work on a request
  std::deque<BlockDigests*> offers_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // none before the first offer
};

// The MD5 of each block of a request (in hexadecimal), worked out on up to
// DigestPool::kThreads threads of `pool` while the request is stored: At(i)
// waits for block i only, and hashes blocks itself meanwhile when the
// pool's threads have not taken them yet (they may still be at work on an
// earlier request). Blocks are taken in request order, the order in which
// the store asks for them, so hashing and storing overlap: the agent waits
// for each request's receipt, so the time of both is the backup's.
// Empty strings when the blocks are discarded.
class BlockDigests {
 public:
  // `blocks` and `pool` must outlive this.
  BlockDigests(std::vector<const std::string*> blocks, bool discard, DigestPool& pool);
  BlockDigests(const BlockDigests&) = delete;
  BlockDigests& operator=(const BlockDigests&) = delete;
  ~BlockDigests();

  // The MD5 of block `i`, once it is worked out; throws std::out_of_range
  // for a block the request does not have.
  const std::string& At(size_t i);

 private:
  friend class DigestPool;

  // Hashes the next block nobody took; false when none is left.
  bool TakeOne();
  void Work();

  std::vector<const std::string*> blocks_;
  std::vector<std::string> md5s_;
  std::unique_ptr<std::atomic<int>[]> ready_;  // 1 once md5s_[i] is set
  std::atomic<size_t> next_{0};                // the next block to take
  DigestPool* pool_ = nullptr;                 // null when nothing was offered
  int working_ = 0;                            // the pool's threads at work here, under its mu_
};

// The blocks' bytes of a request, in order.
std::vector<const std::string*> BlocksOf(const datatransport::SendFilesRequest& request);

}  // namespace strova::testsupport::internal
