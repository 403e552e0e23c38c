#include "platform/service/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strova::platform::service {
namespace {

// As main() does: before any thread of the test program starts.
const bool kSignalsBlocked = [] { return BlockSignals().ok(); }();

class Received {
 public:
  void Push(int s) {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(s);
    cv_.notify_all();
  }
  std::optional<int> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !q_.empty(); })) {
      return std::nullopt;
    }
    int s = q_.front();
    q_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;
};

TEST(SignalWatcherTest, DeliversProcessSignalsInOrder) {
  ASSERT_TRUE(kSignalsBlocked);
  Received got;
  auto [w, err] = SignalWatcher::Start(kConsoleSignals, [&](int s) { got.Push(s); });
  ASSERT_FALSE(err) << err.Text();
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    ASSERT_EQ(::kill(::getpid(), s), 0);
    EXPECT_EQ(got.Next(), s);
  }
}

TEST(SignalWatcherTest, SignalRaisedWhileNobodyWatchesWaitsForTheNextWatcher) {
  ASSERT_TRUE(kSignalsBlocked);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  Received got;
  auto [w, err] = SignalWatcher::Start(std::array{SIGUSR2}, [&](int s) { got.Push(s); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.Next(), SIGUSR2);
}

TEST(SignalWatcherTest, RefusesSignalsThatAreNotBlocked) {
  auto [w, err] = SignalWatcher::Start(std::array{SIGWINCH}, [](int) {});
  EXPECT_FALSE(w);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("is not blocked"));
}

TEST(BlockSignalsTest, BlocksTheRequestSignalsAndIgnoresSigpipe) {
  sigset_t blocked;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    EXPECT_TRUE(sigismember(&blocked, s)) << s;
  }
  struct sigaction sa;
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace strova::platform::service
