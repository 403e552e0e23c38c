/*
 * Tests BlockSignals and SignalWatcher in one process. The signal mask is set by a namespace-scope
 * initialiser, before the test framework can start a thread. Signals are then sent to the process
 * with kill and must come back through the watcher's handler, in order, including a signal raised
 * before any watcher existed.
 */
#include "platform/service/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/wait_queue.h"

namespace strova::platform::service {
namespace {

// As main() does: before any thread of the test program starts.
const bool kSignalsBlocked = [] { return BlockSignals().Ok(); }();

TEST(SignalWatcherTest, DeliversProcessSignalsInOrder) {
  // Without the mask the kills below would take their default action and end the test program, so
  // the test stops first.
  ASSERT_TRUE(kSignalsBlocked);
  testsupport::WaitQueue<int> got;
  auto [w, err] = SignalWatcher::Start(kConsoleSignals, [&](int s) { got.Push(s); });
  ASSERT_FALSE(err) << err.Text();
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    ASSERT_EQ(::kill(::getpid(), s), 0);
    EXPECT_EQ(got.Next(), s);
  }
}

TEST(SignalWatcherTest, SignalRaisedWhileNobodyWatchesWaitsForTheNextWatcher) {
  ASSERT_TRUE(kSignalsBlocked);
  // SIGUSR2 is blocked, so it stays pending until the watcher's signalfd reads it.
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  testsupport::WaitQueue<int> got;
  auto [w, err] = SignalWatcher::Start(std::array{SIGUSR2}, [&](int s) { got.Push(s); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.Next(), SIGUSR2);
}

TEST(SignalWatcherTest, RefusesSignalsThatAreNotBlocked) {
  // SIGWINCH is in none of the lists BlockSignals blocks, so Start must refuse it before opening
  // any descriptor.
  auto [w, err] = SignalWatcher::Start(std::array{SIGWINCH}, [](int) {});
  EXPECT_FALSE(w);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("is not blocked"));
}

TEST(BlockSignalsTest, BlocksTheRequestSignalsAndIgnoresSigpipe) {
  sigset_t blocked;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  // These are the union of the three lists in signals.h; the mask comes from the namespace-scope
  // initialiser, not from this test.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    EXPECT_TRUE(sigismember(&blocked, s)) << s;
  }
  struct sigaction sa;
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace strova::platform::service
