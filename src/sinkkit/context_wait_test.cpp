/*
 * Checks both helpers on a cancelled context, a live one, one cancelled from another thread and
 * one past its deadline.
 */
#include "sinkkit/context_wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace strova::sinkkit {
namespace {

using namespace std::chrono_literals;

TEST(ContextWaitTest, EndsFirst) {
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(WaitForContextCancel(ended, 3600s));
  EXPECT_TRUE(IsContextCanceled(ended));

  auto [live, cancel2] = WithCancel(Background());
  // A live context gives false for zero, negative and short timeouts alike.
  EXPECT_FALSE(WaitForContextCancel(live, 0s));
  EXPECT_FALSE(WaitForContextCancel(live, -1s));
  EXPECT_FALSE(WaitForContextCancel(live, 1ms));
  EXPECT_FALSE(IsContextCanceled(live));

  // Cancelling on another thread must wake the hour-long wait.
  std::thread t([c = cancel2] { c(); });
  EXPECT_TRUE(WaitForContextCancel(live, 3600s));
  t.join();

  auto [timed, cancel3] = WithTimeout(Background(), 1ms);
  EXPECT_TRUE(WaitForContextCancel(timed, 3600s)) << "a passed deadline ends the wait";
  EXPECT_TRUE(IsContextCanceled(timed));
  cancel3();
}

}  // namespace
}  // namespace strova::sinkkit
