// A token bucket: `rate` tokens a second accumulate up to `burst`; taking n
// tokens (n not above the burst) waits until they are there. Takers queue by
// reservation, so a reader and a writer sharing one bucket each get their
// turn. Internally locked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/context.h"

namespace strova::sinkkit {

class TokenBucket {
 public:
  // A full bucket.
  TokenBucket(double rate, int64_t burst, Clock::time_point now = Clock::now());

  // Both keep the tokens already accumulated (capped at the burst).
  void SetRate(double rate, Clock::time_point now = Clock::now());
  void SetBurst(int64_t burst, Clock::time_point now = Clock::now());
  double Rate() const;
  int64_t Burst() const;

  // Takes n tokens at `now` and tells how long the caller must wait before
  // using them (zero when they were there).
  Duration Reserve(int64_t n, Clock::time_point now);

  // Reserves n tokens and waits for them; the wait ends early once Close()
  // has been called.
  void Take(int64_t n);
  // Ends every current and later wait at once.
  void Close();

 private:
  void AdvanceLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  double rate_;
  int64_t burst_;
  double tokens_;
  Clock::time_point last_;
  bool closed_ = false;
};

}  // namespace strova::sinkkit
