// Throttled network connections and the transfer-rate cache.
//
// Every connection that GetThrottledDialer's function opens passes each byte
// it reads or writes through a token bucket of its own that follows the
// limit the rater tells at the time (bytes per second for both directions
// together). The bucket holds a tenth of a second's worth (at least one
// byte), so one chunk never moves more than that and an idle connection
// cannot burst beyond it. A limit of zero or less, like the largest signed
// 64-bit value, means no limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/netproxy/conn.h"
#include "sinkkit/token_bucket.h"

namespace strova::sinkkit {

// The current transfer limit in bytes per second.
using Rater = std::function<int64_t()>;

// The bucket capacity for a limit: a tenth of it, at least 1.
int64_t BurstForLimit(int64_t limit);

class throttledConn : public platform::netproxy::Conn {
 public:
  throttledConn(std::unique_ptr<platform::netproxy::Conn> conn, Rater rater, int64_t limit);

  Error Close() override;
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  // One underlying read of at most one chunk; the bytes it moved are then
  // paid for. A read never waits for more data once some has arrived.
  Result<size_t> Read(std::span<char> p) override;
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(platform::netproxy::Deadline t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(platform::netproxy::Deadline t) override {
    return conn_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(platform::netproxy::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }
  // Chunk by chunk, each paid for before it is written.
  Result<size_t> Write(std::string_view p) override;
  // As Read and Write, through a relay's pipe.
  Result<size_t> ReadToPipe(int pipe_in, size_t max) override;
  Result<size_t> WriteFromPipe(int pipe_out, size_t n) override;

  // Brings the bucket to the rater's current limit.
  void updateLimit();

  // The agreed members of a throttled connection, kept as accessors though
  // only tests read them.
  const TokenBucket& limiter() const { return limiter_; }
  int64_t lastLimit() const { return last_limit_.load(); }

 private:
  static bool Unlimited(int64_t limit);
  // `read(k)` of at most one chunk, paid for after; `write(from, k)` chunk
  // by chunk, each paid for before.
  Result<size_t> PaidRead(size_t max, const std::function<Result<size_t>(size_t)>& read);
  Result<size_t> PaidWrite(size_t n, const std::function<Result<size_t>(size_t, size_t)>& write);

  std::unique_ptr<platform::netproxy::Conn> conn_;
  TokenBucket limiter_;
  Rater rater_;
  std::mutex limit_mu_;
  std::atomic<int64_t> last_limit_;
};

// (ctx, "host:port") -> a TCP connection throttled by `rater`.
platform::netproxy::DialFunc GetThrottledDialer(Rater rater);

// A function that returns getter's value, calling getter again only when
// more than `expire` has passed since the last call (the first call always
// calls it). Safe to call from any thread; the check and the refresh are
// one step, so getter runs once per expiry however many threads ask at once
// (a warning it logs comes at most once per expiry).
template <class T>
std::function<T()> Cache(std::function<T()> getter, Duration expire,
                         std::function<Clock::time_point()> now = &Clock::now) {
  struct State {
    std::mutex mu;
    T value{};
    bool fresh = false;
    Clock::time_point refreshed;
  };
  auto state = std::make_shared<State>();
  return [state, getter = std::move(getter), expire, now = std::move(now)]() -> T {
    std::lock_guard lock(state->mu);
    Clock::time_point t = now();
    if (state->fresh && t - state->refreshed <= expire) return state->value;
    T v = getter();
    state->value = v;
    state->fresh = true;
    state->refreshed = t;
    return v;
  };
}

}  // namespace strova::sinkkit
