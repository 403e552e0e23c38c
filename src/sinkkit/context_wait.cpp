/*
 * Each helper forwards to the context: the wait to WaitFor, the check to Done.
 */
#include "sinkkit/context_wait.h"

namespace strova::sinkkit {

bool WaitForContextCancel(const Ctx& ctx, Duration timeout) { return ctx->WaitFor(timeout); }

bool IsContextCanceled(const Ctx& ctx) { return ctx->Done(); }

}  // namespace strova::sinkkit
