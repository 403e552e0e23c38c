#include "sinkkit/ticker.h"

#include <condition_variable>
#include <mutex>

namespace strova::sinkkit {

struct Ticker::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;     // the stop signal, raised once by Close
  bool stopped = false;  // set by the thread when its loop has ended
};

namespace {

void Loop(const std::shared_ptr<Ticker::State>& st, std::chrono::nanoseconds interval,
          const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start + interval;
  std::unique_lock<std::mutex> lock(st->mu);
  for (;;) {
    if (st->cv.wait_until(lock, next, [&] { return st->stop; })) break;
    lock.unlock();
    fn();
    lock.lock();
    next += interval;
    Clock::time_point now = Clock::now();
    if (next <= now) {
      // Ticks fell due during the call: deliver one now, then rejoin the grid.
      next = start + ((now - start) / interval) * interval;
    }
  }
  st->stopped = true;
}

}  // namespace

Ticker::Ticker(std::chrono::nanoseconds interval, std::function<void()> fn)
    : state_(std::make_shared<State>()) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::nanoseconds(1);
  thread_ = std::thread([st = state_, interval, fn = std::move(fn)] { Loop(st, interval, fn); });
}

Ticker::~Ticker() {
  Close();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // misuse; joining itself would deadlock
    } else {
      thread_.join();
    }
  }
}

void Ticker::Close() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stop || state_->stopped) return;
    state_->stop = true;
  }
  state_->cv.notify_all();
}

std::unique_ptr<Ticker> CreateTicker(std::chrono::nanoseconds interval, std::function<void()> fn) {
  return std::make_unique<Ticker>(interval, std::move(fn));
}

}  // namespace strova::sinkkit
