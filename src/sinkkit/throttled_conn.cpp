#include "sinkkit/throttled_conn.h"

#include <algorithm>
#include <limits>

namespace strova::sinkkit {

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

Result<size_t> throttledConn::Read(std::span<char> p) {
  updateLimit();
  if (p.empty()) return size_t{0};
  if (Unlimited(last_limit_.load())) return conn_->Read(p);
  size_t chunk = std::min<size_t>(p.size(), static_cast<size_t>(limiter_.Burst()));
  auto result = conn_->Read(p.first(chunk));
  if (result.value > 0) limiter_.Take(static_cast<int64_t>(result.value));
  return result;
}

Result<size_t> throttledConn::Write(std::string_view p) {
  updateLimit();
  if (p.empty()) return size_t{0};
  if (Unlimited(last_limit_.load())) return conn_->Write(p);
  size_t total = 0;
  while (total < p.size()) {
    size_t chunk = std::min<size_t>(p.size() - total, static_cast<size_t>(limiter_.Burst()));
    limiter_.Take(static_cast<int64_t>(chunk));
    auto [n, err] = conn_->Write(p.substr(total, chunk));
    total += n;
    if (err) return Result<size_t>(total, err);
    if (n < chunk) break;
  }
  return total;
}

platform::netproxy::DialFunc GetThrottledDialer(Rater rater) {
  return [rater = std::move(rater)](const Ctx& ctx, const std::string& address)
             -> Result<std::unique_ptr<platform::netproxy::Conn>> {
    auto [conn, err] = platform::netproxy::DialTcp(ctx, address);
    int64_t limit = rater();
    if (err) return err;
    return std::unique_ptr<platform::netproxy::Conn>(
        std::make_unique<throttledConn>(std::move(conn), rater, limit));
  };
}

}  // namespace strova::sinkkit
