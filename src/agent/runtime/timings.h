// The runtime's timings. The program uses the defaults; in-process tests
// shorten them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "agent/rpc/backoff_loop.h"
#include "core/context.h"
#include "core/timeval.h"
#include "sinkkit/context_wait.h"

namespace strova::agent {

inline constexpr int64_t MIN_AGENT_LOOP_BACKOFF = 1;
inline constexpr int64_t MAX_AGENT_LOOP_BACKOFF = 64;
inline constexpr int64_t kMinRunnerBackoff = 8;
inline constexpr int64_t kMaxRunnerBackoff = 1024;

struct Timings {
  // The log runner's send period; the first send comes one period after it
  // started.
  Duration log_send_period = std::chrono::seconds(60);
  // How long the transfer-rate source keeps the limit it read.
  Duration rate_cache_expiry = std::chrono::seconds(5);
  // How often the shutdown asks whether every runner has ended.
  Duration runner_poll = std::chrono::milliseconds(100);
  // The pause of every retry loop (main loop and runners) for a back-off of
  // the given whole seconds; the default waits that long or until ctx ends.
  helpers::BackoffWait backoff_wait = [](const Ctx& ctx, Duration d) {
    return sinkkit::WaitForContextCancel(ctx, d);
  };
  // The wall clock: for the dates the agent shows, stores and sends, and
  // for the schedule, whose triggers are times of the day.
  std::function<Time()> now = [] { return Time::Now(); };
  // The steady clock, which a step of the wall clock leaves alone: the
  // intervals of the main loop are measured on it.
  std::function<Clock::time_point()> steady_now = [] { return Clock::now(); };
};

}  // namespace strova::agent
