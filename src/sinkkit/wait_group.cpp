#include "sinkkit/wait_group.h"

#include <utility>

namespace strova::sinkkit {

void WaitGroup::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(fn));
}

void WaitGroup::Wait() {
  // Threads started while we join (by a thread of the group) are picked up
  // by the next round.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& t : batch) t.join();
  }
}

}  // namespace strova::sinkkit
