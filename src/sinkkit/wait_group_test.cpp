/*
 * Tests that WaitGroup joins threads started by its own threads, and that its destructor joins
 * before the state those threads use goes out of scope.
 */
#include "sinkkit/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace strova::sinkkit {
namespace {

TEST(WaitGroupTest, WaitJoinsEveryThreadIncludingOnesStartedInside) {
  std::atomic<int> done{0};
  WaitGroup wg;
  for (int i = 0; i < 8; ++i) {
    wg.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      wg.Go([&] { ++done; });
      ++done;
    });
  }
  wg.Wait();
  // Eight outer threads each add one and start an inner thread that adds one: 8 + 8 = 16.
  EXPECT_EQ(done.load(), 16);
  wg.Wait();  // nothing left: returns at once
}

TEST(WaitGroupTest, DestructorJoinsSoStateOutlivesThreads) {
  std::atomic<int> done{0};
  {
    WaitGroup wg;
    wg.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    });
  }
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace strova::sinkkit
