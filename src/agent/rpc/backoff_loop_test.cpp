/*
 * Drives BackoffLoop with scripted step results and a recording wait to check the sequence of
 * pauses and when the loop ends, then checks a context that ends during a wait, the real wait, and
 * a step that keeps succeeding.
 */
#include "agent/rpc/backoff_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace strova::helpers {
namespace {

const Error kFail = Error::New("step failed");

TEST(BackoffLoopTest, WaitSequence) {
  struct Case {
    const char* name;
    int64_t min, max;
    std::vector<Error> steps;  // what each run returns; the loop must end after the last
    std::vector<int64_t> waits;
  } cases[] = {
      {"failures double up to the cap", 1, 64,
       {kFail, kFail, kFail, kFail, kFail, kFail, kFail, kFail, kFail, ErrWantExit},
       {1, 2, 4, 8, 16, 32, 64, 64, 64}},
      {"runner limits", 8, 1024,
       {kFail, kFail, kFail, kFail, kFail, kFail, kFail, kFail, kFail, ErrWantExit},
       {8, 16, 32, 64, 128, 256, 512, 1024, 1024}},
      {"a success restarts the sequence", 1, 64,
       {kFail, kFail, kFail, {}, kFail, ErrWantExit}, {1, 2, 4, 1}},
      {"a sleep request waits the minimum and restarts the sequence", 2, 64,
       {kFail, kFail, ErrWantSleep, kFail, Wrap(ErrWantSleep, "synced: "), ErrWantExit}, {2, 4, 2, 2, 2}},
      {"successes run back to back", 1, 64, {{}, {}, {}, ErrWantExit}, {}},
      {"wrapped exit ends at once", 1, 64, {Wrap(ErrWantExit, "no task left: ")}, {}},
      {"cancellation error ends", 1, 64, {Wrap(kErrCanceled, "failed to sync - ")}, {}},
      {"deadline exceeded is an ordinary failure", 1, 64,
       {Wrap(kErrDeadlineExceeded, "call: "), kErrDeadlineExceeded, ErrWantExit}, {1, 2}},
  };
  for (const auto& c : cases) {
    Ctx ctx = Background();
    size_t runs = 0;
    std::vector<int64_t> waits;
    BackoffLoop(
        ctx,
        [&](const Ctx& got) {
          EXPECT_EQ(got, ctx) << c.name;
          // A step run beyond the script fails the test and returns ErrWantExit, so the loop still
          // ends.
          if (runs >= c.steps.size()) {
            ADD_FAILURE() << c.name << ": ran past the last step";
            return ErrWantExit;
          }
          return c.steps[runs++];
        },
        c.min, c.max,
        [&](const Ctx&, Duration d) {
          waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
          // The duration cast truncates, so this fails when a pause has a fractional second.
          EXPECT_EQ(d, std::chrono::seconds(waits.back())) << "whole seconds";
          // Returning false means the context never ends during a pause, so only the step results
          // stop the loop.
          return false;
        });
    EXPECT_EQ(runs, c.steps.size()) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
  }
}

TEST(BackoffLoopTest, ContextEndingDuringWaitEnds) {
  int runs = 0;
  int waits = 0;
  // Runs 1 and 2 fail and pause 1 and 2 seconds; run 3 asks to sleep, and the third wait reports
  // the context ended, so the loop stops there.
  BackoffLoop(
      Background(), [&](const Ctx&) { return ++runs < 3 ? kFail : ErrWantSleep; }, 1, 64,
      [&](const Ctx&, Duration) { return ++waits == 3; });
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(waits, 3);
}

// With the real wait: a failure after cancellation ends in the wait at once,
// however long the back-off.
TEST(BackoffLoopTest, FailureAfterCancellationEndsInWait) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  BackoffLoop(
      ctx,
      [&, cancel = cancel](const Ctx&) {
        ++runs;
        cancel();
        return kFail;
      },
      3600, 3600);
  EXPECT_EQ(runs, 1);
}

// A step that ignores cancellation and keeps succeeding must not spin.
TEST(BackoffLoopTest, SuccessAfterCancellationEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  BackoffLoop(
      ctx,
      [&, cancel = cancel](const Ctx&) {
        if (++runs == 2) cancel();
        return runs > 5 ? ErrWantExit : Error();
      },
      1, 64, [](const Ctx&, Duration) {
        ADD_FAILURE() << "no wait expected";
        return true;
      });
  // The loop returns after the second run's success because the context is done, before the step
  // would reach ErrWantExit at run 6.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace strova::helpers
