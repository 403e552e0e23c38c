/*
 * Implements the token bucket as a mutex-guarded balance refilled lazily: each operation first
 * advances the balance to the time it is given, then acts. Reserve lets the balance go negative,
 * so one taker's debt pushes the next taker's wait further out, which is how takers queue. Take
 * turns that debt into a sleep on the condition variable, which Close cuts short.
 */
#include "sinkkit/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace strova::sinkkit {

TokenBucket::TokenBucket(double rate, int64_t burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), last_(now) {}

void TokenBucket::AdvanceLocked(Clock::time_point now) {
  // A time at or before the last one adds nothing and leaves last_ as it is, so the balance never
  // shrinks from clock order.
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
  last_ = now;
}

void TokenBucket::SetRate(double rate, Clock::time_point now) {
  std::lock_guard lock(mu_);
  AdvanceLocked(now);
  rate_ = rate;
}

void TokenBucket::SetBurst(int64_t burst, Clock::time_point now) {
  std::lock_guard lock(mu_);
  AdvanceLocked(now);
  burst_ = burst;
  tokens_ = std::min(tokens_, static_cast<double>(burst_));
}

double TokenBucket::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

int64_t TokenBucket::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

Duration TokenBucket::Reserve(int64_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  AdvanceLocked(now);
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0 || rate_ <= 0) return Duration::zero();
  // Example: rate 1,000,000 and a balance of -200,000 after the reservation give a wait of 0.2 s.
  double seconds = -tokens_ / rate_;
  // Beyond any meaningful wait; also keeps the conversion in range.
  if (!std::isfinite(seconds) || seconds > 86400.0 * 365) seconds = 86400.0 * 365;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

void TokenBucket::Take(int64_t n) {
  Clock::time_point now = Clock::now();
  Duration wait = Reserve(n, now);
  if (wait <= Duration::zero()) return;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, now + wait, [this] { return closed_; });
}

void TokenBucket::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace strova::sinkkit
