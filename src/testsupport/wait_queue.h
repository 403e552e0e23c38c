// Values one thread hands the test's thread, in order, for tests of code
// that calls back from a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace strova::testsupport {

template <class T>
class WaitQueue {
 public:
  void Push(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(std::move(value));
    cv_.notify_all();
  }

  // The oldest value not yet taken, waiting for one with a generous bound
  // (60 seconds); nullopt when none came, so a test that waits in vain fails
  // instead of hanging.
  std::optional<T> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !q_.empty(); })) {
      return std::nullopt;
    }
    T value = std::move(q_.front());
    q_.pop_front();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

}  // namespace strova::testsupport
