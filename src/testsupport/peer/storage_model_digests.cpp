#include "testsupport/peer/storage_model_digests.h"

#include <algorithm>
#include <stdexcept>

#include "sinkkit/compute_hash.h"

namespace strova::testsupport::internal {

DigestPool::DigestPool() = default;

DigestPool::~DigestPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_.notify_all();
  for (std::thread& t : threads) t.join();
}

void DigestPool::Offer(BlockDigests* d, size_t helpers) {
  {
    std::lock_guard lock(mu_);
    // Started with the first request, not with the model: a program that
    // blocks signals after making its model has them blocked here too.
    if (threads_.empty()) {
      threads_.reserve(kThreads);
      for (size_t t = 0; t < kThreads; ++t) threads_.emplace_back([this] { Run(); });
    }
    for (size_t i = 0; i < helpers; ++i) offers_.push_back(d);
  }
  // One thread is woken here and each thread that takes an offer wakes the
  // next: the receipt waits for this call, and waking four threads at once
  // cost it 0.3 ms a request, twice what one does.
  work_.notify_one();
}

void DigestPool::Withdraw(BlockDigests* d) {
  std::unique_lock lock(mu_);
  offers_.erase(std::remove(offers_.begin(), offers_.end(), d), offers_.end());
  left_.wait(lock, [&] { return d->working_ == 0; });
}

void DigestPool::Run() {
  for (;;) {
    BlockDigests* d = nullptr;
    bool more = false;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stopping_ || !offers_.empty(); });
      if (offers_.empty()) return;
      d = offers_.front();
      offers_.pop_front();
      ++d->working_;
      more = !offers_.empty();
    }
    if (more) work_.notify_one();
    d->Work();
    {
      std::lock_guard lock(mu_);
      --d->working_;
    }
    left_.notify_all();
  }
}

BlockDigests::BlockDigests(std::vector<const std::string*> blocks, bool discard, DigestPool& pool)
    : blocks_(std::move(blocks)) {
  size_t bytes = 0;
  for (const std::string* b : blocks_) bytes += b->size();
  md5s_.resize(blocks_.size());
  ready_ = std::make_unique<std::atomic<int>[]>(blocks_.size());
  if (discard) {
    next_ = blocks_.size();
    for (size_t i = 0; i < blocks_.size(); ++i) ready_[i].store(1, std::memory_order_relaxed);
    return;
  }
  constexpr size_t kMinBytesPerThread = 256 << 10;
  const size_t helpers =
      std::min({DigestPool::kThreads, blocks_.size(), std::max<size_t>(1, bytes / kMinBytesPerThread)});
  if (helpers == 0) return;
  pool_ = &pool;
  pool_->Offer(this, helpers);
}

BlockDigests::~BlockDigests() {
  // What is not taken yet is needed no more.
  next_.store(blocks_.size(), std::memory_order_relaxed);
  if (pool_) pool_->Withdraw(this);
}

const std::string& BlockDigests::At(size_t i) {
  if (i >= blocks_.size()) throw std::out_of_range("no such block in the request");
  while (ready_[i].load(std::memory_order_acquire) == 0) {
    if (!TakeOne()) {
      // Taken by another thread: wait for it.
      ready_[i].wait(0, std::memory_order_acquire);
      break;
    }
  }
  return md5s_[i];
}

bool BlockDigests::TakeOne() {
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= blocks_.size()) return false;
  md5s_[i] = sinkkit::Md5Hex(*blocks_[i]);
  ready_[i].store(1, std::memory_order_release);
  ready_[i].notify_all();
  return true;
}

void BlockDigests::Work() {
  while (TakeOne()) {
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
