/*
 * Runs a step in a loop with a doubling back-off between failures, taking the pause from a
 * caller-supplied wait or, by default, from a wait that ends early when the context is cancelled.
 */
#include "agent/rpc/backoff_loop.h"

#include <algorithm>
#include <chrono>

#include "sinkkit/context_wait.h"

namespace strova::helpers {

const Error ErrWantSleep = Error::New("function wants to sleep");
const Error ErrWantExit = Error::New("function wants to exit");

namespace {

Duration Seconds(int64_t s) {
  // Far beyond any back-off in use; keeps the nanosecond count in range.
  constexpr int64_t kMax = int64_t{1} << 32;
  return std::chrono::seconds(std::min(s, kMax));
}

}  // namespace

void BackoffLoop(const Ctx& ctx, const BackoffStep& function, int64_t minBackoff,
                 int64_t maxBackoff) {
  BackoffLoop(ctx, function, minBackoff, maxBackoff,
              [](const Ctx& c, Duration d) { return sinkkit::WaitForContextCancel(c, d); });
}

void BackoffLoop(const Ctx& ctx, const BackoffStep& function, int64_t minBackoff,
                 int64_t maxBackoff, const BackoffWait& wait) {
  int64_t backoff = minBackoff;
  for (;;) {
    Error err = function(ctx);
    if (!err) {
      backoff = minBackoff;
      if (ctx->Done()) return;
      continue;
    }
    if (Is(err, kErrCanceled) || Is(err, ErrWantExit)) return;
    if (Is(err, ErrWantSleep)) {
      if (wait(ctx, Seconds(minBackoff))) return;
      backoff = minBackoff;
      continue;
    }
    if (wait(ctx, Seconds(backoff))) return;
    // Testing against maxBackoff / 2 first keeps backoff * 2 from overflowing; with a max of 64,
    // 32 doubles to 64 and 64 stays 64.
    backoff = backoff > maxBackoff / 2 ? maxBackoff : std::min(backoff * 2, maxBackoff);
  }
}

}  // namespace strova::helpers
