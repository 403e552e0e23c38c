/*
 * Runs StartTerminal with runs that record their arguments and wait on their context, and ends
 * them by sending console signals to the test's own process. The checks cover the returned error
 * and the log lines for each way a run can end: cancelled by a signal, returning, failing, failing
 * after a signal, a failed start, and a second signal while the run is ending.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "testsupport/host_test_support.h"

namespace strova::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Gate;
using testsupport::kGracefulLine;
using testsupport::kInterruptLine;
using testsupport::kReturnedLine;

const std::vector<std::string> kArgs = {"/usr/bin/strova-agent", "terminal", "--clean-up"};

Error NoStart() { return {}; }

// Waits, with a generous bound, until the signal is no longer pending: the
// host's watcher has taken it.
bool Consumed(int signo) {
  // 6000 polls 10 ms apart bound the wait at about a minute.
  for (int i = 0; i < 6000; ++i) {
    sigset_t pending;
    // The signal stays in the pending set until a thread takes it; once the watcher has it, the
    // bit clears.
    sigpending(&pending);
    if (!sigismember(&pending, signo)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class TerminalTest : public testsupport::HostTest {};

TEST_F(TerminalTest, ConsoleSignalsCancelTheRun) {
  // Each console signal is tried in turn with a fresh log; each must cancel the run and log the
  // interrupt and the graceful stop.
  for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    ResetLog();
    Gate started;
    std::vector<std::string> got_args;
    Error result;
    std::thread host([&] {
      result = StartTerminal(NoStart, [&](const Ctx& ctx, const std::vector<std::string>& args) {
        got_args = args;
        started.Open();
        ctx->Wait();
        return Error();
      }, kArgs);
    });
    // The signal goes out only once the run is running, and the host starts its watcher before the
    // run, so the watcher is there to take it.
    ASSERT_TRUE(started.Wait());
    // Sent to the whole process: the watcher has to take it, since the default action for these
    // signals ends the process.
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    host.join();
    EXPECT_FALSE(result) << signo;
    EXPECT_EQ(got_args, kArgs);
    EXPECT_THAT(Lines(), ElementsAre(kInterruptLine, kGracefulLine)) << signo;
  }
}

TEST_F(TerminalTest, RunThatReturnsByItself) {
  Error result = StartTerminal(
      NoStart, [](const Ctx&, const std::vector<std::string>&) { return Error(); }, kArgs);
  EXPECT_FALSE(result);
  EXPECT_THAT(Lines(), ElementsAre(kReturnedLine, kGracefulLine));
}

TEST_F(TerminalTest, RunErrorIsReturnedWithoutLogging) {
  const Error boom = Error::New("boom");
  Error result = StartTerminal(
      NoStart, [&](const Ctx&, const std::vector<std::string>&) { return boom; }, kArgs);
  // The run's error comes back through StartTerminal, and the host logs nothing for it, not even
  // the "returned" line.
  EXPECT_TRUE(Is(result, boom));
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(TerminalTest, RunErrorAfterAnInterruptIsReturned) {
  const Error boom = Error::New("boom");
  Gate started;
  Error result;
  std::thread host([&] {
    result = StartTerminal(NoStart, [&](const Ctx& ctx, const std::vector<std::string>&) {
      started.Open();
      ctx->Wait();
      return boom;
    }, kArgs);
  });
  ASSERT_TRUE(started.Wait());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  host.join();
  EXPECT_TRUE(Is(result, boom));
  // An error after an interrupt is returned before "Daemon stopped gracefully" is logged, so only
  // the interrupt line shows.
  EXPECT_THAT(Lines(), ElementsAre(kInterruptLine));
}

TEST_F(TerminalTest, FailedStartIsReturnedAndTheRunNeverStarts) {
  const Error denied = Error::New("denied");
  std::atomic<bool> ran{false};
  Error result = StartTerminal([&] { return denied; },
                               [&](const Ctx&, const std::vector<std::string>&) {
                                 ran = true;
                                 return Error();
                               },
                               kArgs);
  EXPECT_TRUE(Is(result, denied));
  EXPECT_FALSE(ran);
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(TerminalTest, SecondInterruptWhileEndingIsNotActedOn) {
  Gate ending, finish;
  std::atomic<bool> host_done{false};
  Error result;
  std::thread host([&] {
    result = StartTerminal(NoStart, [&](const Ctx& ctx, const std::vector<std::string>&) {
      ctx->Wait();
      ending.Open();
      // The run stays in its ending phase until the test opens finish, after the second SIGINT.
      EXPECT_TRUE(finish.Wait());
      return Error();
    }, kArgs);
    host_done = true;
  });
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(ending.Wait());
  // The host's event queue holds one event, and after the first interrupt the host only waits for
  // the run's result: this second SIGINT is queued and never handled.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // Waiting until the watcher has taken the signal gives the host_done check its meaning: the
  // signal has been handled, yet the host still waits.
  ASSERT_TRUE(Consumed(SIGINT));
  // The process is still here and the host still waits for the run.
  EXPECT_FALSE(host_done);
  finish.Open();
  host.join();
  EXPECT_FALSE(result);
  // A single interrupt line: the second signal added nothing to the log.
  EXPECT_THAT(Lines(), ElementsAre(kInterruptLine, kGracefulLine));
}

}  // namespace
}  // namespace strova::daemon
