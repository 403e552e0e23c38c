/*
 * Tests the cancellation contexts: propagation to children and callbacks, deadlines fired by the
 * timer thread without polling, waiting, callback removal, a race between cancelling a root and
 * making children from it, and grace contexts that end a set time after their parent.
 */
#include "core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace strova {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> calls{0};
  child->OnCancel([&] { calls++; });
  EXPECT_FALSE(child->Done());
  cancel();
  EXPECT_TRUE(parent->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(Is(child->Err(), kErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  // Repeated cancels do nothing, because CancelWith returns at once when an error is already set,
  // so the callback count stays at one.
  cancel();
  child_cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context runs at once.
  child->OnCancel([&] { calls++; });
  // OnCancel on the ended child runs fn on this thread before returning 0, so the count is already
  // 2 here.
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, ChildCancelDoesNotEndParent) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  cancel();
}

TEST(ContextTest, DeadlineFiresCallbackWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  std::atomic<bool> fired{false};
  ctx->OnCancel([&] { fired = true; });
  // Polls for up to 200 sleeps of 10ms (2s); nothing here touches ctx, so only the deadline timer
  // thread can set fired.
  for (int i = 0; i < 200 && !fired; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(Is(ctx->Err(), kErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx->Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Background(), 20ms);
  // WithDeadline keeps the inherited 20ms deadline, because it is earlier than an hour from now,
  // and adds no timer of its own.
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(Is(child->Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, WaitForEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx->WaitFor(1ms));
  // A non-positive duration takes the Done() path and returns without blocking.
  EXPECT_FALSE(ctx->WaitFor(-1s));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx->WaitFor(10s));
  // The 5s bound checks that WaitFor woke on the other thread's cancel instead of running out its
  // 10s.
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

TEST(ContextTest, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  uint64_t id = ctx->OnCancel([&] { ran = true; });
  ctx->RemoveOnCancel(id);
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ConcurrentCancelAndChildCreation) {
  for (int round = 0; round < 50; round++) {
    auto [root, cancel] = WithCancel(Background());
    // Children are made while the root is being cancelled, so some register on an already ended
    // root and start ended; the loop checks that this race finishes without hanging.
    std::thread t([r = root] {
      for (int i = 0; i < 50; i++) {
        auto [c, cc] = WithTimeout(r, 1s);
        cc();
      }
    });
    cancel();
    t.join();
  }
}

// A grace context outlives its parent's end by the grace, however the parent
// ends and whether it had ended before; a call's context made from it before
// the stop ends with it.
TEST(ContextTest, GraceContextEndsItsGraceAfterTheParent) {
  struct Case {
    const char* name;
    bool parent_ended_first;
    Duration grace;
  } cases[] = {
      {"parent ends later", false, 50ms},
      {"parent ended before", true, 50ms},
      {"no grace", false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, stop] = WithCancel(Background());
    Clock::time_point stopped = Clock::now();
    // Stopping first means WithGrace's OnCancel runs EndBy at once on this thread, so the grace
    // context gets its deadline right away.
    if (c.parent_ended_first) stop();
    auto [graced, release] = WithGrace(parent, c.grace);
    auto [call, call_release] = WithTimeout(graced, 1h);
    std::atomic<bool> call_ended{false};
    call->OnCancel([&] { call_ended = true; });
    if (!c.parent_ended_first) {
      stopped = Clock::now();
      stop();
    }
    // With zero grace, EndBy finds that now is not before its deadline and cancels at once, so
    // only the final waits are checked.
    if (c.grace > 0ms) {
      EXPECT_FALSE(graced->Done());
      EXPECT_FALSE(call_ended.load());
      ASSERT_TRUE(graced->Deadline().has_value());
      EXPECT_LE(*graced->Deadline(), Clock::now() + c.grace);
    }
    EXPECT_TRUE(graced->WaitFor(10s));
    EXPECT_GE(Clock::now() - stopped, c.grace);
    EXPECT_TRUE(Is(graced->Err(), kErrDeadlineExceeded));
    EXPECT_TRUE(call->WaitFor(10s));
    EXPECT_TRUE(call_ended.load());
    call_release();
    release();
  }
}

// Within its grace the context ends only through its own cancel, which
// leaves the parent alone.
TEST(ContextTest, GraceContextEndsEarlyOnlyOnItsOwnCancel) {
  auto [parent, stop] = WithCancel(Background());
  auto [graced, release] = WithGrace(parent, 1h);
  // Before the parent ends, a grace context has no deadline, and its own cancel ends it with
  // kErrCanceled without touching the parent.
  EXPECT_FALSE(graced->Deadline().has_value());
  release();
  EXPECT_TRUE(Is(graced->Err(), kErrCanceled));
  EXPECT_FALSE(parent->Done());
  auto [second, second_release] = WithGrace(parent, 1h);
  stop();
  // After the stop the second context still has nearly an hour of grace, so a 20ms wait times out
  // and returns false.
  EXPECT_FALSE(second->WaitFor(20ms));
  second_release();
  EXPECT_TRUE(Is(second->Err(), kErrCanceled));
}

}  // namespace
}  // namespace strova
