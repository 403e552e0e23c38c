/*
 * Tests the forwarded-line format, how the scraper batches lines, keeps them when a send fails and
 * drops lines once its buffer is full, and the log runner's start-up paths and periodic
 * forwarding. A recording Sink stands in as the send function, and a file-backed settings provider
 * in a temporary directory supplies the settings.
 */
#include "agent/runtime/log_runner.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/fakes/file_config_provider.h"
#include "testsupport/temp_dir.h"

namespace strova::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fixed UTC instant, so each expected line can spell out its timestamp exactly.
Time At() { return Time::FromCivil(2025, 1, 6, 14, 3, 7, 0, true); }

TEST(ForwardedLineTest, Forms) {
  struct Case {
    const char* msg;
    log::Args args;
    const char* want;
  } cases[] = {
      {"Failed to get active throttle", {}, "time = 2025-01-06T14:03:07Z msg = Failed to get active throttle\n"},
      {"Failed to complete C&C task",
       {"taskID", "7f", "error", Error::New("E")},
       "time = 2025-01-06T14:03:07Z msg = Failed to complete C&C task taskID = 7f error = E\n"},
      // An odd number of arguments ends with a key and "=".
      {"m", {"count", int64_t{3}, "dangling"}, "time = 2025-01-06T14:03:07Z msg = m count = 3 dangling =\n"},
      // A value cannot forge a line of its own.
      {"Failed to read file",
       {"path", "\\a\nb\r\tc\x01"},
       "time = 2025-01-06T14:03:07Z msg = Failed to read file path = \\a\\nb\\r\\tc\\x01\n"},
      {"two\nlines", {}, "time = 2025-01-06T14:03:07Z msg = two\\nlines\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatForwardedLine(At(), c.msg, c.args), c.want);
}

// A sender that records batches and fails while told to.
struct Sink {
  // Guards every field, because the runner's thread calls the send function while the test thread
  // reads the results.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> batches;
  std::vector<std::string> sent;
  bool fail = false;
  int calls = 0;

  SendLogFunc Func() {
    // Captures this, so the Sink must outlive any runner that uses it; each test declares it
    // before the runner.
    return [this](const Ctx&, const tasks::SendAgentLogRequest& req) {
      const std::vector<std::string>& lines = req.LogMessages;
      std::lock_guard lock(mu);
      EXPECT_EQ(req.CommanderHost, "control:443");
      ++calls;
      // Notifies on every call, failed or not, so WaitCalls counts attempts, not successes.
      cv.notify_all();
      // A failed call records nothing, matching a scraper that keeps its lines after a failure.
      if (fail) return Error::New("unreachable");
      batches.push_back(lines.size());
      sent.insert(sent.end(), lines.begin(), lines.end());
      return Error();
    };
  }
  void WaitCalls(int n) {
    std::unique_lock lock(mu);
    // A bounded wait, so a stalled runner fails the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls >= n; }));
  }
};

TEST(LogScraperTest, SendsOldestLinesInBatchesAndKeepsThemOnFailure) {
  Sink sink;
  logScraper s(sink.Func(), "control:443", At);
  // 2500 lines make two full batches of 1000 and one batch of 500.
  for (int i = 0; i < 2500; ++i) s.logHookFunc("w", {"i", i});
  sink.fail = true;
  s.send(Background());
  EXPECT_EQ(s.buffer().CopyLines(MAX_BUFFER_LINES).size(), 2500u);
  sink.fail = false;
  s.send(Background());
  s.send(Background());
  s.send(Background());
  // An empty buffer returns before calling the sender, so calls stays at 4: one failure and three
  // batches.
  s.send(Background());  // nothing left: no call
  EXPECT_THAT(sink.batches, ElementsAre(1000, 1000, 500));
  EXPECT_EQ(sink.calls, 4);
  ASSERT_EQ(sink.sent.size(), 2500u);
  EXPECT_THAT(sink.sent.front(), HasSubstr("msg = w i = 0\n"));
  EXPECT_THAT(sink.sent.back(), HasSubstr("msg = w i = 2499\n"));
}

TEST(LogScraperTest, FullBufferDropsNewLines) {
  Sink sink;
  logScraper s(sink.Func(), "control:443", At);
  // Adds MAX_BUFFER_LINES + 1 lines, numbered 0 through 10000; the last is dropped, so the newest
  // line kept is 9999.
  for (int i = 0; i <= MAX_BUFFER_LINES; ++i) s.logHookFunc("w", {"i", i});
  auto lines = s.buffer().CopyLines(MAX_BUFFER_LINES + 1);
  ASSERT_EQ(lines.size(), static_cast<size_t>(MAX_BUFFER_LINES));
  EXPECT_THAT(lines.back(), HasSubstr("i = 9999\n"));
}

class LogRunnerTest : public ::testing::Test {
 protected:
  // Removes the process-wide hook, so a scraper left from one test never receives the next test's
  // log lines.
  void TearDown() override { log::SetHook(nullptr); }
  testsupport::TempDir tmp_{"log_runner_test"};
  testsupport::FileConfigProvider config_{tmp_ / "config.sqlite"};
  std::shared_ptr<status::implStatusNotifier> notifier_ =
      std::make_shared<status::implStatusNotifier>();
};

// Warnings and errors, whatever the level, reach the control service at the
// next tick; the runner ends with its context.
TEST_F(LogRunnerTest, ForwardsWarningsAndErrorsEveryPeriod) {
  {
    // Scoped, so this handle is released before the runner opens its own.
    auto [cfg, err] = config_.CreateAgentConfig();
    ASSERT_FALSE(err);
    ASSERT_FALSE(cfg->SetCommanderAddress("control:443"));
  }
  Sink sink;
  Timings t;
  t.log_send_period = std::chrono::milliseconds(20);
  auto [ctx, cancel] = WithCancel(Background());
  auto [runner, err] = CreateLogRunner(ctx, config_, sink.Func(), notifier_, t);
  ASSERT_FALSE(err);
  // Wait for the hook: the runner installs it after reading the address.
  log::Level old = log::GetLogLevel();
  // With the level set to errors only, a forwarded warning shows that the hook receives lines that
  // the level filters out.
  log::SetLogLevel(log::LevelError);
  // Warns every 10 ms, up to 500 times, because a warning logged before the runner installs its
  // hook is never buffered.
  for (int i = 0; i < 500; ++i) {
    log::Warn("disk warning", "path", "/x");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(sink.mu);
    if (!sink.sent.empty()) break;
  }
  log::SetLogLevel(old);
  {
    std::lock_guard lock(sink.mu);
    ASSERT_FALSE(sink.sent.empty());
    EXPECT_THAT(sink.sent[0], HasSubstr(" msg = disk warning path = /x\n"));
  }
  // Sending does not end the runner; only cancelling its context does.
  EXPECT_TRUE(runner->IsRunning());
  cancel();
  runner->Join();
  EXPECT_FALSE(runner->IsRunning());
}

TEST_F(LogRunnerTest, MissingAddressEndsTheRunner) {
  Sink sink;
  // No address was stored, so creation succeeds and the thread ends by itself after reporting
  // ConfigError, which lets Join return without a cancel.
  auto [runner, err] = CreateLogRunner(Background(), config_, sink.Func(), notifier_, Timings{});
  ASSERT_FALSE(err);
  runner->Join();
  EXPECT_FALSE(runner->IsRunning());
  EXPECT_EQ(notifier_->Snapshot().State, status::ConfigError);
  EXPECT_THAT(notifier_->Snapshot().ErrorMsg, HasSubstr("Failed to get C&C address"));
}

TEST_F(LogRunnerTest, SettingsFailureStartsNoRunner) {
  // Makes opening the settings fail, so no thread is started and the result holds no runner.
  config_.FailConfig(true);
  Sink sink;
  auto [runner, err] = CreateLogRunner(Background(), config_, sink.Func(), notifier_, Timings{});
  EXPECT_TRUE(err);
  EXPECT_EQ(runner, nullptr);
  EXPECT_THAT(notifier_->Snapshot().ErrorMsg, HasSubstr("Failed to create agent config"));
}

}  // namespace
}  // namespace strova::agent
