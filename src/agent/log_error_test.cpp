/*
 * Checks that LogError reaches both the log hook and the tray, and that a doubly wrapped
 * cancellation is logged at INFO only, leaving the tray state and the ERROR records as they were.
 */
#include "agent/log_error.h"

#include <gtest/gtest.h>

#include "testsupport/log_capture.h"

namespace strova::agent {
namespace {

TEST(LogErrorTest, LogsAndShowsTheFailure) {
  std::string hooked;
  log::SetHook([&hooked](std::string_view msg, const log::Args& args) {
    // Keeps the message and how many values the hook saw: two keys and two values make 4.
    hooked = std::string(msg) + "/" + std::to_string(args.size());
  });
  status::implStatusNotifier n;
  LogError(n, status::ConfigError, "Failed to get agent ID", "error", Error::New("boom"),
           "count", 3);
  log::SetHook(nullptr);
  EXPECT_EQ(hooked, "Failed to get agent ID/4");
  EXPECT_EQ(n.Snapshot().State, status::ConfigError);
  // Each value is rendered and appended with no separator, so "error", "boom", "count" and 3 run
  // together after the message's blank.
  EXPECT_EQ(n.Snapshot().ErrorMsg, "Failed to get agent ID errorboomcount3");

  LogError(n, status::BackUpError, "Backup failed");
  EXPECT_EQ(n.Snapshot().ErrorMsg, "Backup failed ");
  EXPECT_EQ(n.Snapshot().State, status::BackUpError);
}

// A step that a stop cancelled is no failure: logged at INFO, neither
// forwarded nor shown on the tray, however deeply the cancellation is
// wrapped; any other error is one.
TEST(LogErrorTest, CancellationIsNoFailure) {
  testsupport::LogCapture log(log::LevelInfo);
  status::implStatusNotifier n;
  // A known state that the cancelled LogError below must leave untouched.
  n.SetState(status::Idle);
  const Error stopped = Wrap(Wrap(kErrCanceled, "rpc error: code = Canceled desc = "), "failed to sync - ");
  LogError(n, status::ConnectionError, "Failed to sync with C&C", "error", stopped);
  LogFailure("Failed to send agent logs", "error", stopped);
  EXPECT_EQ(n.Snapshot().State, status::Idle);
  EXPECT_TRUE(log.Records().empty()) << log.Text();
  EXPECT_NE(log.Text().find("level=INFO msg=\"Failed to sync with C&C\""), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("level=INFO msg=\"Failed to send agent logs\""), std::string::npos) << log.Text();

  LogFailure("Failed to send agent logs", "error", Error::New("connection refused"));
  // Only this plain error leaves a record; the two cancelled calls above left none.
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_NE(log.Text().find("level=ERROR msg=\"Failed to send agent logs\""), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace strova::agent
