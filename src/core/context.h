// Cancellation contexts.
//
// A Context carries cancellation and an optional deadline down a call tree.
// It is passed first to every long-running function (`Error Run(const Ctx&
// ctx, ...)`). Contexts form a tree: cancelling a parent cancels every child;
// a child's deadline is never later than its parent's.
//
//   auto [ctx, cancel] = WithCancel(Background());
//   std::thread t([ctx = ctx] { while (!ctx->Done()) { ... } });
//   cancel();
//
// A context made WithGrace is the one exception to the tree: it ends a short
// while after its parent, so that a call already on the wire when work is
// stopped can still be answered (see WithGrace).
//
// Callbacks registered with OnCancel run once when the context ends (used to
// cancel in-flight RPCs); a callback registered on an already ended context
// runs at once on the registering thread. Deadlines fire from one shared
// timer thread, so callbacks also run when a deadline passes without anyone
// polling.
//
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"

namespace strova {

// Reported by Err() of a context that was cancelled ("context canceled").
extern const Error kErrCanceled;
// Reported by Err() of a context whose deadline passed.
extern const Error kErrDeadlineExceeded;

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context;
using Ctx = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once the context has ended (cancelled or past its deadline).
  bool Done() const;
  // Empty while live; kErrCanceled or kErrDeadlineExceeded once ended.
  Error Err() const;
  // The deadline now: a context made WithGrace gets one when its parent ends.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` has passed. True when it ended.
  bool WaitFor(Duration d) const;
  // Blocks until the context ends or the time point is reached.
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context ends.
  void Wait() const;

  // Registers fn to run once when the context ends. Returns an id for
  // RemoveOnCancel. On an ended context fn runs at once and 0 is returned.
  uint64_t OnCancel(std::function<void()> fn);
  // Unregisters a callback; after it returns, the callback is not running
  // and will never run (unless it is the calling thread that runs it).
  void RemoveOnCancel(uint64_t id);

 private:
  friend Ctx Background();
  friend std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
  friend std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent,
                                                 Clock::time_point deadline);
  friend std::pair<Ctx, CancelFunc> WithGrace(const Ctx& parent, Duration grace);
  friend class DeadlineTimer;
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void CancelWith(const Error& err);
  // Ends the context at `t` at the latest (at once when t has passed).
  void EndBy(Clock::time_point t);
  // Ends the context lazily when its deadline has passed; needs mu_ held.
  void CheckDeadlineLocked(std::unique_lock<std::mutex>& lock) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  std::weak_ptr<Context> parent_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
  // The id of the callback being run by CancelWith, so RemoveOnCancel can wait
  // for it to finish.
  uint64_t running_cb_ = 0;
  std::thread::id running_thread_;
  std::condition_variable cb_done_;
  uint64_t parent_cb_ = 0;   // our cancel callback on the parent
  uint64_t timer_id_ = 0;    // our entry in the deadline timer
};

// The root context: never ends.
Ctx Background();
// A child that ends when cancel() is called or the parent ends.
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// A child that also ends at the deadline (or the parent's, if earlier).
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration timeout);
// A context that is not cut short when `parent` ends but `grace` later (on
// the steady clock; at once when grace is zero or less), or when cancel() is
// called; it then reports kErrDeadlineExceeded (or kErrCanceled). Until the
// parent ends it has no deadline of its own.
//
// For a call that must not be torn off in flight when work is stopped,
// because what the other side did with it is to be recorded: the call runs
// under this context and is answered, or given up `grace` after the stop.
// Nothing new may start after the stop, so callers test the parent, not
// this context, before each new call.
std::pair<Ctx, CancelFunc> WithGrace(const Ctx& parent, Duration grace);

}  // namespace strova
