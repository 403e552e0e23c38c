/*
 * Checks the throttled connection against a RecordingConn that logs the size of each inner read
 * and write, so chunking is checked without sockets or real data. The transfer tests run every
 * case both through buffers and through the pipe calls. The token bucket gets explicit time points
 * and the cache an injected clock, so waits and expiries are exact. Threads check that Close wakes
 * a waiting writer and that callers asking together share one refresh.
 */
#include "sinkkit/throttled_conn.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace strova::sinkkit {
namespace {

using platform::netproxy::Conn;
using platform::netproxy::Deadline;
using platform::netproxy::kErrClosed;

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// Records the sizes asked of it; reads return at most `read_size` bytes.
class RecordingConn : public Conn {
 public:
  Error Close() override {
    closed = true;
    return Error();
  }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  Error SetDeadline(Deadline) override { return Error(); }
  Error SetReadDeadline(Deadline) override { return Error(); }
  Error SetWriteDeadline(Deadline) override { return Error(); }
  // Fills nothing: it records the asked size and reports up to read_size bytes as moved.
  Result<size_t> Read(std::span<char> p) override {
    std::lock_guard lock(mu);
    reads.push_back(p.size());
    return std::min(p.size(), read_size);
  }
  Result<size_t> Write(std::string_view p) override {
    // This is the only error this connection gives, once Close has run, and it is what the writer
    // in CloseEndsTokenWaits comes back with.
    if (closed) return kErrClosed;
    std::lock_guard lock(mu);
    writes.push_back(p.size());
    return p.size();
  }
  // Through a relay's pipe: the same records, and no byte moves.
  Result<size_t> ReadToPipe(int, size_t max) override {
    std::lock_guard lock(mu);
    reads.push_back(max);
    return std::min(max, read_size);
  }
  Result<size_t> WriteFromPipe(int, size_t n) override {
    if (closed) return kErrClosed;
    std::lock_guard lock(mu);
    writes.push_back(n);
    return n;
  }

  std::mutex mu;
  std::atomic<bool> closed{false};
  // Largest size_t, so by default a read moves all it is asked for.
  size_t read_size = std::numeric_limits<size_t>::max();
  std::vector<size_t> reads;
  std::vector<size_t> writes;
};

struct Fixture {
  explicit Fixture(int64_t limit) : limit(limit) {
    auto c = std::make_unique<RecordingConn>();
    raw = c.get();
    // The rater reads the atomic limit, so tests can change it between calls; raw still reaches
    // the inner connection after ownership moves.
    conn = std::make_unique<throttledConn>(std::move(c), [this] { return this->limit.load(); },
                                           limit);
  }
  std::atomic<int64_t> limit;
  RecordingConn* raw;
  std::unique_ptr<throttledConn> conn;
};

TEST(ThrottledConnTest, BurstRule) {
  struct Case {
    int64_t limit, burst;
  } cases[] = {{1048576, 104857}, {10485760, 1048576}, {262144, 26214}, {5, 1}, {9, 1}, {10, 1},
               {25, 2}};
  // Tenths truncate: 1048576 gives 104857 and 25 gives 2. 5 and 9 give 0, raised to 1, and 10
  // gives 1.
  for (const auto& c : cases) EXPECT_EQ(BurstForLimit(c.limit), c.burst) << c.limit;
}

TEST(ThrottledConnTest, WriteChunksByCapacity) {
  struct Case {
    int64_t limit;
    size_t size;
    std::vector<size_t> want;
  } cases[] = {
      {1048576, 262144, {104857, 104857, 52430}},
      {5, 3, {1, 1, 1}},
      {kUnlimited, 1 << 20, {1 << 20}},
      {0, 1 << 20, {1 << 20}},
      {-7, 1 << 20, {1 << 20}},
  };
  // A relay's pipe is paid for as a buffer is.
  for (bool through_pipe : {false, true}) {
    // At 1048576 bytes/s the burst is 104857, so 262144 bytes go out as two bursts plus 52430.
    // Limits 0, -7 and kUnlimited pass in one write.
    for (const auto& c : cases) {
      Fixture f(c.limit);
      std::string data(c.size, 'x');
      auto [n, err] = through_pipe ? f.conn->WriteFromPipe(-1, c.size) : f.conn->Write(data);
      EXPECT_FALSE(err) << c.limit << " pipe " << through_pipe;
      EXPECT_EQ(n, c.size) << c.limit << " pipe " << through_pipe;
      EXPECT_EQ(f.raw->writes, c.want) << c.limit << " pipe " << through_pipe;
      // A zero-size transfer returns before reaching the inner connection, leaving the log
      // unchanged.
      EXPECT_TRUE((through_pipe ? f.conn->WriteFromPipe(-1, 0) : f.conn->Write("")).Ok());
      EXPECT_EQ(f.raw->writes, c.want) << "an empty write touches nothing";
    }
  }
}

TEST(ThrottledConnTest, ReadReturnsAfterFirstReadThatMovedBytes) {
  struct Case {
    int64_t limit;
    size_t buffer;
    size_t available;
    size_t want_asked;
    size_t want_got;
  } cases[] = {
      {1048576, 200000, 100, 104857, 100},
      {1048576, 200000, 500000, 104857, 104857},
      {5, 10, 10, 1, 1},
      {kUnlimited, 1 << 20, 1 << 20, 1 << 20, 1 << 20},
      {0, 4096, 10, 4096, 10},
  };
  for (bool through_pipe : {false, true}) {
    // Exactly one inner read: 100 available of an asked 104857 come back as 100 with no second
    // read, and limit 0 asks for the whole buffer.
    for (const auto& c : cases) {
      Fixture f(c.limit);
      f.raw->read_size = c.available;
      std::string buf(c.buffer, '\0');
      auto [n, err] = through_pipe ? f.conn->ReadToPipe(-1, c.buffer)
                                   : f.conn->Read(std::span<char>(buf.data(), buf.size()));
      EXPECT_FALSE(err);
      EXPECT_EQ(n, c.want_got) << c.limit << " pipe " << through_pipe;
      EXPECT_EQ(f.raw->reads, std::vector<size_t>{c.want_asked}) << c.limit << " pipe " << through_pipe;
    }
  }
}

TEST(ThrottledConnTest, LimitChangeTakesEffectAtNextCall) {
  Fixture f(1048576);
  EXPECT_EQ(f.conn->limiter().Burst(), 104857);
  f.limit = 10485760;
  // The limit is reread only when a transfer starts; after that, 10485760 / 10 gives a burst of
  // 1048576.
  EXPECT_EQ(f.conn->limiter().Burst(), 104857);  // not before the next transfer
  ASSERT_TRUE(f.conn->Write(std::string(10, 'x')).Ok());
  EXPECT_EQ(f.conn->limiter().Rate(), 10485760.0);
  EXPECT_EQ(f.conn->limiter().Burst(), 1048576);
  EXPECT_EQ(f.conn->lastLimit(), 10485760);
}

TEST(ThrottledConnTest, CloseEndsTokenWaits) {
  Fixture f(5);  // a million bytes would take more than two days
  // Burst 1 means one-byte chunks, each waiting a fifth of a second once the bucket is empty.
  // Close ends this long before that, with a short count and an error.
  std::thread writer([&] {
    auto [n, err] = f.conn->Write(std::string(1000000, 'x'));
    EXPECT_TRUE(err);
    EXPECT_LT(n, 1000000u);
  });
  // Waits until the first chunk reaches the inner connection, so Close lands inside the chunk
  // loop.
  while (true) {
    std::lock_guard lock(f.raw->mu);
    if (!f.raw->writes.empty()) break;
  }
  EXPECT_FALSE(f.conn->Close());
  writer.join();
  EXPECT_TRUE(f.raw->closed);
}

TEST(TokenBucketTest, ReservationsQueue) {
  const Clock::time_point t0{};
  TokenBucket b(1048576, 104857, t0);
  using std::chrono::duration;
  auto secs = [](Duration d) { return duration<double>(d).count(); };
  // The bucket starts full, so the first burst is free and the second waits 104857 / 1048576,
  // about 0.1 s.
  EXPECT_EQ(b.Reserve(104857, t0), Duration::zero());
  EXPECT_NEAR(secs(b.Reserve(104857, t0)), 0.1, 1e-6);
  const auto t1 = t0 + std::chrono::milliseconds(100);
  // By t1 that debt is repaid and nothing is left, so 52430 bytes wait about 0.05 s.
  EXPECT_NEAR(secs(b.Reserve(52430, t1)), 0.05, 1e-6);
  // After a long idle time the bucket holds one burst, no more.
  const auto t2 = t1 + std::chrono::seconds(60);
  EXPECT_EQ(b.Reserve(104857, t2), Duration::zero());
  EXPECT_NEAR(secs(b.Reserve(1, t2)), 1 / 1048576.0, 1e-6);
}

TEST(TokenBucketTest, ChangesKeepAccumulatedTokens) {
  const Clock::time_point t0{};
  TokenBucket b(100, 10, t0);
  b.SetRate(1000, t0);
  EXPECT_EQ(b.Reserve(10, t0), Duration::zero());  // still full
  b.SetBurst(100, t0 + std::chrono::milliseconds(5));  // 5 tokens accumulated
  // 5 ms at the new rate of 1000 per second made 5 tokens, which SetBurst keeps.
  EXPECT_EQ(b.Reserve(5, t0 + std::chrono::milliseconds(5)), Duration::zero());
  TokenBucket c(100, 50, t0);
  c.SetBurst(20, t0);  // capped at the new burst
  EXPECT_EQ(c.Reserve(20, t0), Duration::zero());
  EXPECT_GT(c.Reserve(1, t0), Duration::zero());
}

TEST(CacheTest, RefreshesOnlyAfterExpiry) {
  Clock::time_point now{};
  int calls = 0;
  auto cached = Cache<int64_t>([&] { return int64_t{100} + ++calls; }, std::chrono::seconds(5),
                               [&] { return now; });
  EXPECT_EQ(cached(), 101);
  now += std::chrono::seconds(2);
  EXPECT_EQ(cached(), 101);
  now += std::chrono::seconds(3);  // exactly the expiry: still kept
  EXPECT_EQ(cached(), 101);
  EXPECT_EQ(calls, 1);
  now += std::chrono::milliseconds(100);
  // 5.1 s exceeds the 5 s expiry, so getter runs again and gives 100 + 2.
  EXPECT_EQ(cached(), 102);
  EXPECT_EQ(calls, 2);
}

// Connections ask from many threads at once: the source is read once, not
// once per thread that found the value stale.
TEST(CacheTest, ThreadsAskingTogetherReadOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> calls{0};
  // The getter holds the first fetch until all threads have arrived. Since the cache keeps its
  // lock across getter, the others then find the value fresh.
  auto cached = Cache<int64_t>(
      [&] {
        ++calls;
        // Every thread is at the cache before the first read ends.
        while (arrived.load() < kThreads) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return int64_t{7};
      },
      std::chrono::seconds(5));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Counted before calling the cache, so the getter's wait can end while one thread holds the
      // lock.
      ++arrived;
      EXPECT_EQ(cached(), 7);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(ThrottledDialerTest, FailedDialStillReadsTheLimit) {
  int reads = 0;
  auto dial = GetThrottledDialer([&] {
    ++reads;
    return int64_t{1000};
  });
  // Port 1 on loopback refuses connections.
  auto [conn, err] = dial(Background(), "127.0.0.1:1");
  EXPECT_TRUE(err);
  EXPECT_EQ(conn, nullptr);
  // The rater is read even though the dial failed.
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace strova::sinkkit
