// A callback run periodically on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace strova::sinkkit {

// The first call comes one interval after creation; calls stay on the grid
// of multiples of the interval from creation, and ticks that fall due while
// the callback runs are not queued: at most one is delivered when it
// returns.
//
// Lifetime: Close stops the calls and returns at once. The callback may still
// complete once after Close (a call already running, or a tick that fell due
// together with the stop). The destructor closes and then waits for the
// thread, so once the Ticker is destroyed the callback is neither running nor
// will it run again; declare the Ticker after (destroy it before) whatever its
// callback uses. Destroying the Ticker from inside its own callback is not
// allowed.
class Ticker {
 public:
  Ticker(std::chrono::nanoseconds interval, std::function<void()> fn);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ends the periodic calls; later calls do nothing. Does not wait.
  void Close();

  struct State;  // shared with the ticker thread

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts a ticker with a positive interval.
std::unique_ptr<Ticker> CreateTicker(std::chrono::nanoseconds interval, std::function<void()> fn);

}  // namespace strova::sinkkit
