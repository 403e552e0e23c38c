#include "testsupport/peer/storage_model_digests.h"

#include <algorithm>
#include <stdexcept>

#include "sinkkit/compute_hash.h"

namespace strova::testsupport::internal {

BlockDigests::BlockDigests(std::vector<const std::string*> blocks, bool discard) : blocks_(std::move(blocks)) {
  size_t bytes = 0;
  for (const std::string* b : blocks_) bytes += b->size();
  md5s_.resize(blocks_.size());
  ready_ = std::make_unique<std::atomic<int>[]>(blocks_.size());
  if (discard) {
    next_ = blocks_.size();
    for (size_t i = 0; i < blocks_.size(); ++i) ready_[i].store(1, std::memory_order_relaxed);
    return;
  }
  constexpr size_t kThreads = 4, kMinBytesPerThread = 256 << 10;
  const size_t threads = std::min({kThreads, blocks_.size(), std::max<size_t>(1, bytes / kMinBytesPerThread)});
  workers_.reserve(threads);
  for (size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { Work(); });
}

BlockDigests::~BlockDigests() {
  for (std::thread& w : workers_) w.join();
}

const std::string& BlockDigests::At(size_t i) {
  if (i >= blocks_.size()) throw std::out_of_range("no such block in the request");
  ready_[i].wait(0, std::memory_order_acquire);
  return md5s_[i];
}

void BlockDigests::Work() {
  for (;;) {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= blocks_.size()) return;
    md5s_[i] = sinkkit::Md5Hex(*blocks_[i]);
    ready_[i].store(1, std::memory_order_release);
    ready_[i].notify_all();
  }
}

std::vector<const std::string*> BlocksOf(const datatransport::SendFilesRequest& request) {
  std::vector<const std::string*> out;
  for (const auto& item : request.content()) {
    if (item.has_data()) out.push_back(&item.data().data());
  }
  return out;
}

}  // namespace strova::testsupport::internal
