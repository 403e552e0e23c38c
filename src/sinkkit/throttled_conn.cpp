/*
 * Meters a connection's reads and writes through its own token bucket, and builds a dialer that
 * wraps each new TCP connection this way. Every transfer first calls updateLimit, then PaidRead or
 * PaidWrite sizes its chunks by the bucket's burst.
 */
#include "sinkkit/throttled_conn.h"

#include <algorithm>
#include <limits>

namespace strova::sinkkit {

// Tenths truncate: 1048576 gives 104857 and 25 gives 2, and anything below 10, zero or negative
// included, gives 1.
int64_t BurstForLimit(int64_t limit) { return std::max<int64_t>(limit / 10, 1); }

bool throttledConn::Unlimited(int64_t limit) {
  return limit <= 0 || limit == std::numeric_limits<int64_t>::max();
}

throttledConn::throttledConn(std::unique_ptr<platform::netproxy::Conn> conn, Rater rater,
                             int64_t limit)
    : conn_(std::move(conn)),
      limiter_(static_cast<double>(limit), BurstForLimit(limit)),
      rater_(std::move(rater)),
      last_limit_(limit) {}

// The rater runs outside the lock, and the lock makes the compare and the retune one step. An
// unchanged limit leaves the bucket and its tokens untouched.
void throttledConn::updateLimit() {
  int64_t limit = rater_();
  std::lock_guard lock(limit_mu_);
  if (limit == last_limit_.load()) return;
  limiter_.SetRate(static_cast<double>(limit));
  limiter_.SetBurst(BurstForLimit(limit));
  last_limit_ = limit;
}

Error throttledConn::Close() {
  // Token waits end with the connection.
  limiter_.Close();
  return conn_->Close();
}

Result<size_t> throttledConn::PaidRead(size_t max, const std::function<Result<size_t>(size_t)>& read) {
  updateLimit();
  if (max == 0) return size_t{0};
  if (Unlimited(last_limit_.load())) return read(max);
  // One inner call of at most one burst, paid for afterwards by the bytes actually moved, e.g. 100
  // of the 104857 asked.
  size_t chunk = std::min<size_t>(max, static_cast<size_t>(limiter_.Burst()));
  auto result = read(chunk);
  if (result.value > 0) limiter_.Take(static_cast<int64_t>(result.value));
  return result;
}

Result<size_t> throttledConn::PaidWrite(size_t n, const std::function<Result<size_t>(size_t, size_t)>& write) {
  updateLimit();
  if (n == 0) return size_t{0};
  if (Unlimited(last_limit_.load())) return write(0, n);
  size_t total = 0;
  while (total < n) {
    size_t chunk = std::min<size_t>(n - total, static_cast<size_t>(limiter_.Burst()));
    limiter_.Take(static_cast<int64_t>(chunk));
    auto [w, err] = write(total, chunk);
    total += w;
    // On error the bytes already written come back with it, and a short write without an error
    // ends the loop early.
    if (err) return Result<size_t>(total, err);
    if (w < chunk) break;
  }
  return total;
}

Result<size_t> throttledConn::Read(std::span<char> p) {
  return PaidRead(p.size(), [&](size_t k) { return conn_->Read(p.first(k)); });
}

Result<size_t> throttledConn::Write(std::string_view p) {
  return PaidWrite(p.size(), [&](size_t from, size_t k) { return conn_->Write(p.substr(from, k)); });
}

Result<size_t> throttledConn::ReadToPipe(int pipe_in, size_t max) {
  return PaidRead(max, [&](size_t k) { return conn_->ReadToPipe(pipe_in, k); });
}

Result<size_t> throttledConn::WriteFromPipe(int pipe_out, size_t n) {
  return PaidWrite(n, [&](size_t, size_t k) { return conn_->WriteFromPipe(pipe_out, k); });
}

platform::netproxy::DialFunc GetThrottledDialer(Rater rater) {
  return [rater = std::move(rater)](const Ctx& ctx, const std::string& address)
             -> Result<std::unique_ptr<platform::netproxy::Conn>> {
    auto [conn, err] = platform::netproxy::DialTcp(ctx, address);
    // The rater is called before the error check, so even a failed dial asks it; its value becomes
    // the connection's starting limit.
    int64_t limit = rater();
    if (err) return err;
    return std::unique_ptr<platform::netproxy::Conn>(
        std::make_unique<throttledConn>(std::move(conn), rater, limit));
  };
}

}  // namespace strova::sinkkit
