// The retry loop: runs a step again and again, pausing after failures with
// a doubling back-off, until the step asks to exit or the context ends.
#pragma once

#include <cstdint>
#include <functional>

#include "core/context.h"
#include "core/error.h"

namespace strova::helpers {

// A step returns this (possibly wrapped) to pause minBackoff seconds before
// its next run without counting as a failure.
extern const Error ErrWantSleep;  // "function wants to sleep"
// A step returns this (possibly wrapped) to end the loop.
extern const Error ErrWantExit;   // "function wants to exit"

using BackoffStep = std::function<Error(const Ctx&)>;
// Waits `d` or until ctx ends; true when the context ended first.
using BackoffWait = std::function<bool(const Ctx&, Duration d)>;

// Runs `function(ctx)` until one of:
//   - it returns an error that is (or wraps) kErrCanceled, or ErrWantExit;
//   - the context ends during a pause;
//   - it succeeds after the context has ended (a step that ignores
//     cancellation cannot keep the loop spinning).
// After a success the next run starts at once and the back-off returns to
// minBackoff; ErrWantSleep pauses minBackoff seconds and also resets it; any
// other error (a deadline-exceeded one included) pauses the current back-off
// and then doubles it, up to maxBackoff. Back-offs are whole seconds.
void BackoffLoop(const Ctx& ctx, const BackoffStep& function, int64_t minBackoff,
                 int64_t maxBackoff);

// The same with the pause supplied by the caller (the default pause is
// sinkkit::WaitForContextCancel).
void BackoffLoop(const Ctx& ctx, const BackoffStep& function, int64_t minBackoff,
                 int64_t maxBackoff, const BackoffWait& wait);

}  // namespace strova::helpers
