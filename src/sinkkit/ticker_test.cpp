/*
 * Tests the Ticker's lifetime rules: calls repeat until Close, a second Close is harmless, Close
 * does not wait for a pending tick, and destroying the ticker joins its thread so no callback runs
 * afterwards or on freed state. The tests sync with the callback through a mutex and condition
 * variable, or an atomic, instead of fixed sleeps, with 60-second bounds only as a safety net.
 */
#include "sinkkit/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace strova::sinkkit {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, CallsUntilClosed) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto t = CreateTicker(1ms, [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return calls >= 3; }));
  }
  t->Close();
  // The second Close finds stop already set and returns without notifying; calling it twice must
  // do no harm.
  t->Close();
  t.reset();  // joins: no call runs from here on
  int after;
  {
    std::lock_guard<std::mutex> lock(mu);
    after = calls;
  }
  // A call still running or pending after the join would show up here as a change in calls during
  // the pause.
  std::this_thread::sleep_for(5ms);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(calls, after);
}

TEST(TickerTest, ClosedBeforeFirstTickNeverCalls) {
  std::atomic<int> calls{0};
  auto start = std::chrono::steady_clock::now();
  {
    auto t = CreateTicker(60s, [&] { ++calls; });
    t->Close();
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "closing does not wait for a tick";
}

// Destroying the ticker right after Close while the callback runs must not
// leave it running on freed state: the destructor waits for it.
TEST(TickerTest, DestroyAfterCloseWaitsForRunningCall) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    bool finished = false;
  } s;
  auto t = CreateTicker(1ms, [&] {
    std::unique_lock<std::mutex> lock(s.mu);
    // A tick that fell due together with the stop may run the callback again after Close; this
    // check makes such a run return at once, so only the first call blocks.
    if (s.finished) return;
    s.entered = true;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.release; });
    s.finished = true;
  });
  {
    std::unique_lock<std::mutex> lock(s.mu);
    ASSERT_TRUE(s.cv.wait_for(lock, 60s, [&] { return s.entered; }));
  }
  t->Close();
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lock(s.mu);
    s.release = true;
    s.cv.notify_all();
  });
  // The releaser frees the callback about 10 ms later; reset must block in the join until then, so
  // finished is set when it returns.
  t.reset();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    EXPECT_TRUE(s.finished);
  }
  releaser.join();
}

}  // namespace
}  // namespace strova::sinkkit
