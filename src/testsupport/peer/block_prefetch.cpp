/*
 * One reader thread (Run) and the caller (Answered, Take) share the per-block state, data and
 * wanted flags under mu_, and wake each other through cv_. Run walks next_ forward a chunk at a
 * time while held_ is under budget. It marks unwanted or dropped blocks passed and reads the rest
 * in one Blocks call without the lock. Take waits for its block to leave kPending, then either
 * takes the bytes or reads the block alone.
 */
#include "testsupport/peer/block_prefetch.h"

#include <algorithm>

namespace strova::testsupport {

BlockPrefetch::BlockPrefetch(const DownloadSource& source, std::vector<std::string> digests, size_t chunk,
                             uint64_t budget)
    : source_(source),
      digests_(std::move(digests)),
      chunk_(std::max<size_t>(1, chunk)),
      budget_(budget),
      state_(digests_.size(), State::kPending),
      data_(digests_.size()),
      wanted_(digests_.size(), true),
      thread_([this] { Run(); }) {}

BlockPrefetch::~BlockPrefetch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BlockPrefetch::Answered(size_t begin, size_t end, const std::vector<size_t>& wanted) {
  {
    std::lock_guard lock(mu_);
    end = std::min(end, digests_.size());
    for (size_t k = begin; k < end; ++k) wanted_[k] = false;
    for (size_t k : wanted) {
      if (k >= begin && k < end) wanted_[k] = true;
    }
    // What was read of them on the chance goes at once.
    for (size_t k = std::max(begin, floor_); k < end; ++k) {
      if (wanted_[k] || state_[k] != State::kRead) continue;
      held_ -= data_[k].size();
      std::string().swap(data_[k]);
      state_[k] = State::kPassed;
    }
  }
  cv_.notify_all();
}

void BlockPrefetch::DropBefore(size_t k) {
  for (; floor_ < k && floor_ < digests_.size(); ++floor_) {
    if (state_[floor_] != State::kRead) continue;
    held_ -= data_[floor_].size();
    std::string().swap(data_[floor_]);
    state_[floor_] = State::kPassed;
  }
}

Result<std::string> BlockPrefetch::Take(size_t k) {
  if (k >= digests_.size()) return Error::New("no block " + std::to_string(k) + " in this batch");
  std::unique_lock lock(mu_);
  DropBefore(k);
  cv_.notify_all();
  // Each block leaves kPending once Run reaches it, so the wait ends even for a block passed over
  // or taken before; the notify above lets Run see the new floor_ first.
  cv_.wait(lock, [&] { return state_[k] != State::kPending; });
  if (state_[k] == State::kRead) {
    std::string out = std::move(data_[k]);
    held_ -= out.size();
    state_[k] = State::kPassed;
    floor_ = k + 1;
    lock.unlock();
    cv_.notify_all();
    return out;
  }
  floor_ = k + 1;
  lock.unlock();
  cv_.notify_all();
  // Failed with others of its look-up, or passed over before it was
  // wanted: read alone.
  return source_.Block(digests_[k]);
}

void BlockPrefetch::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // held_ may pass the budget by up to one look-up, since the check is made before a chunk is
    // read.
    cv_.wait(lock, [&] { return stop_ || held_ < budget_; });
    if (stop_) return;
    std::vector<size_t> picked;
    std::vector<std::string> digests;
    for (; next_ < digests_.size() && picked.size() < chunk_; ++next_) {
      if (next_ < floor_ || !wanted_[next_]) {
        state_[next_] = State::kPassed;
        continue;
      }
      picked.push_back(next_);
      digests.push_back(digests_[next_]);
    }
    cv_.notify_all();
    // The loop stops early only with a full chunk, so an empty pick means every block was reached
    // and the thread ends.
    if (picked.empty()) return;
    lock.unlock();
    auto [data, err] = source_.Blocks(digests);
    lock.lock();
    for (size_t i = 0; i < picked.size(); ++i) {
      const size_t k = picked[i];
      if (err || i >= data.size()) {
        state_[k] = State::kFailed;
      } else if (k < floor_ || !wanted_[k]) {
        state_[k] = State::kPassed;
      } else {
        held_ += data[i].size();
        data_[k] = std::move(data[i]);
        state_[k] = State::kRead;
      }
    }
    cv_.notify_all();
  }
}

}  // namespace strova::testsupport
