#include "agent/log_error.h"

#include <gtest/gtest.h>

namespace strova::agent {
namespace {

TEST(LogErrorTest, LogsAndShowsTheFailure) {
  std::string hooked;
  log::SetHook([&hooked](std::string_view msg, const log::Args& args) {
    hooked = std::string(msg) + "/" + std::to_string(args.size());
  });
  status::implStatusNotifier n;
  LogError(n, status::ConfigError, "Failed to get agent ID", "error", Error::New("boom"),
           "count", 3);
  log::SetHook(nullptr);
  EXPECT_EQ(hooked, "Failed to get agent ID/4");
  EXPECT_EQ(n.Snapshot().State, status::ConfigError);
  EXPECT_EQ(n.Snapshot().ErrorMsg, "Failed to get agent ID errorboomcount3");

  LogError(n, status::BackUpError, "Backup failed");
  EXPECT_EQ(n.Snapshot().ErrorMsg, "Backup failed ");
  EXPECT_EQ(n.Snapshot().State, status::BackUpError);
}

}  // namespace
}  // namespace strova::agent
