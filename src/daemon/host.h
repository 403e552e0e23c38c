// What both hosts share: the run on its own thread and the one place where
// the host waits for either an outside request or the run's result.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "daemon/daemon.h"
#include "platform/service/dispatcher.h"

namespace strova::daemon::internal {

using platform::service::ControlRequest;

class HostEvents {
 public:
  // `room` outside requests may wait; later ones are dropped.
  explicit HostEvents(size_t room) : room_(room) {}

  void Push(const ControlRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (requests_.size() >= room_) return;
    requests_.push_back(r);
    cv_.notify_all();
  }

  void Finish(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(err);
    cv_.notify_all();
  }

  struct Event {
    std::optional<ControlRequest> request;  // else the run has returned
    Error err;                              // the run's error
  };

  // Blocks until a request waits or the run has returned.
  Event Next() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !requests_.empty() || result_.has_value(); });
    if (!requests_.empty()) {
      ControlRequest r = requests_.front();
      requests_.pop_front();
      return {r, {}};
    }
    return {std::nullopt, *result_};
  }

  // Blocks until the run has returned.
  Error WaitResult() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  const size_t room_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ControlRequest> requests_;
  std::optional<Error> result_;
};

// The run function on a thread of its own under a cancellable context. The
// context is cancelled, and the thread joined, on every way out of the host.
class RunThread {
 public:
  RunThread(const DaemonRunFunc& run, std::vector<std::string> args, HostEvents& events) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = std::move(cancel);
    thread_ = std::thread([&run, &events, ctx = ctx, args = std::move(args)] {
      events.Finish(run(ctx, args));
    });
  }
  ~RunThread() {
    cancel_();
    thread_.join();
  }
  void Cancel() { cancel_(); }

  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace strova::daemon::internal
