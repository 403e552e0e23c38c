// The MD5 of each block of a request the storage model receives, worked out
// beside the storing of that request. Part of the storage model
// (storage_model.h); not for its callers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datatransport/datatransport.pb.h"

namespace strova::testsupport::internal {

// The MD5 of each block of a request (in hexadecimal), worked out on up to
// four threads while the request is stored: At(i) waits for block i only.
// The threads take the blocks in request order, the order in which the
// store asks for them, so hashing and storing overlap: the agent waits for
// each request's receipt, so the time of both is the backup's.
// Empty strings when the blocks are discarded.
class BlockDigests {
 public:
  // `blocks` must outlive this.
  BlockDigests(std::vector<const std::string*> blocks, bool discard);
  BlockDigests(const BlockDigests&) = delete;
  BlockDigests& operator=(const BlockDigests&) = delete;
  ~BlockDigests();

  // The MD5 of block `i`, once it is worked out; throws std::out_of_range
  // for a block the request does not have.
  const std::string& At(size_t i);

 private:
  void Work();

  std::vector<const std::string*> blocks_;
  std::vector<std::string> md5s_;
  std::unique_ptr<std::atomic<int>[]> ready_;  // 1 once md5s_[i] is set
  std::atomic<size_t> next_{0};                // the next block to take
  std::vector<std::thread> workers_;
};

// The blocks' bytes of a request, in order.
std::vector<const std::string*> BlocksOf(const datatransport::SendFilesRequest& request);

}  // namespace strova::testsupport::internal
