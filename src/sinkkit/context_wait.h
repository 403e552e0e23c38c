// Waits and checks on a context's end.
#pragma once

#include "core/context.h"

namespace strova::sinkkit {

// Waits until `timeout` has passed or ctx has ended, whichever comes first.
// True when the context ended first. A timeout of zero or less returns at
// once (true only when the context has already ended).
bool WaitForContextCancel(const Ctx& ctx, Duration timeout);

// True when ctx has already ended (cancelled or past its deadline). Never
// waits.
// Kept though nothing in the agent calls it: one of the kit's agreed helpers.
bool IsContextCanceled(const Ctx& ctx);

}  // namespace strova::sinkkit
