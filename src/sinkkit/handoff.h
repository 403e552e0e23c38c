// An unbuffered hand-off between two pipeline stages.
//
// A value passes from one thread to another only when both are there: Send
// returns success once a receiver has taken the value, so a stage never runs
// ahead of the next one by more than the value in its hands. Either side
// gives up when its context ends; Close ends the hand-off for both sides.
//
//   Handoff<Bundle> out;
//   producer:  if (auto err = out.Send(ctx, std::move(b))) return err;  ...  out.Close();
//   consumer:  for (;;) { auto [b, err] = out.Recv(ctx);
//                         if (Is(err, kErrHandoffClosed)) break; if (err) return err; ... }
//
// Any number of senders and receivers may use one hand-off; every method is
// thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/result.h"

namespace strova::sinkkit {

// Returned by Send and Recv once the hand-off is closed ("hand-off closed").
extern const Error kErrHandoffClosed;

template <class T>
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Hands v to one receiver. Returns when a receiver has taken it (success),
  // when ctx ends (ctx->Err(); the value was not taken) or when the hand-off
  // is closed before anyone took it (kErrHandoffClosed).
  Error Send(const Ctx& ctx, T v) {
    Waker waker(this, ctx);
    std::unique_lock lock(mu_);
    // One offer at a time: later senders queue behind the slot.
    cv_.wait(lock, [&] { return closed_ || !slot_ || ctx->Done(); });
    if (closed_) return kErrHandoffClosed;
    if (ctx->Done()) return ctx->Err();
    slot_.emplace(std::move(v));
    const uint64_t ticket = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_ || ctx->Done(); });
    if (taken_ >= ticket) return {};
    // Nobody took it: withdraw the offer so no receiver sees it later.
    slot_.reset();
    cv_.notify_all();
    return closed_ ? kErrHandoffClosed : ctx->Err();
  }

  // Takes the next value a sender hands over. Fails with ctx->Err() when ctx
  // ends first and with kErrHandoffClosed once the hand-off is closed.
  Result<T> Recv(const Ctx& ctx) {
    Waker waker(this, ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_ || ctx->Done(); });
    if (closed_) return Result<T>(kErrHandoffClosed);
    if (!slot_) return Result<T>(ctx->Err());
    T v = std::move(*slot_);
    slot_.reset();
    taken_ = offered_;
    cv_.notify_all();
    return Result<T>(std::move(v));
  }

  // The value on offer right now, taken as Recv takes it; none, without
  // waiting, when no sender is there or the hand-off is closed.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (closed_ || !slot_) return std::nullopt;
    std::optional<T> v(std::move(*slot_));
    slot_.reset();
    taken_ = offered_;
    cv_.notify_all();
    return v;
  }

  // Whether a value is on offer right now, so that the next TryRecv takes
  // it; lets a test hold a taker until its sender is there.
  bool HasOffer() {
    std::lock_guard lock(mu_);
    return !closed_ && slot_.has_value();
  }

  // Ends the hand-off: every waiting and later Send and Recv fails with
  // kErrHandoffClosed, and a value on offer is dropped (its sender is told).
  // Closing twice is harmless.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // Wakes the waiters of the hand-off when ctx ends, for as long as it lives.
  class Waker {
   public:
    Waker(Handoff* h, const Ctx& ctx) : ctx_(ctx) {
      // Registered before mu_ is taken: on an ended context the callback
      // runs at once on this thread.
      id_ = ctx_->OnCancel([h] {
        std::lock_guard lock(h->mu_);
        h->cv_.notify_all();
      });
    }
    ~Waker() {
      if (id_) ctx_->RemoveOnCancel(id_);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

   private:
    const Ctx& ctx_;
    uint64_t id_ = 0;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t offered_ = 0;  // tickets of values put in the slot
  uint64_t taken_ = 0;    // the last ticket a receiver took
  bool closed_ = false;
};

}  // namespace strova::sinkkit
