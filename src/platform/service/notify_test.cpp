/*
 * Checks Notify against NotifyListener sockets. It covers delivery to a socket file in a temporary
 * folder and to an abstract-namespace name, the error for a missing or empty NOTIFY_SOCKET, and
 * the error for a path that nothing is bound to.
 */
#include "platform/service/notify.h"

#include <stdlib.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/service/notify_listener.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::service {
namespace {

class NotifyTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv(kNotifySocketEnv); }
  testsupport::TempDir tmp_{"notify_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(NotifyTest, SendsToPathAndAbstractSockets) {
  // false binds a socket file in dir_; true passes an empty folder, so Create binds an abstract
  // name and Address starts with "@".
  for (bool abstract : {false, true}) {
    auto listener = NotifyListener::Create(abstract ? "" : dir_);
    ASSERT_TRUE(listener);
    setenv(kNotifySocketEnv, listener->Address().c_str(), 1);
    EXPECT_FALSE(Notify("READY=1")) << listener->Address();
    EXPECT_EQ(listener->Next(), "READY=1");
    EXPECT_FALSE(Notify("STOPPING=1"));
    EXPECT_EQ(listener->Next(), "STOPPING=1");
  }
}

TEST_F(NotifyTest, FailsWithoutASocket) {
  unsetenv(kNotifySocketEnv);
  EXPECT_THAT(Notify("READY=1").Text(), ::testing::HasSubstr("NOTIFY_SOCKET is not set"));
  setenv(kNotifySocketEnv, "", 1);
  EXPECT_THAT(Notify("READY=1").Text(), ::testing::HasSubstr("NOTIFY_SOCKET is not set"));
}

TEST_F(NotifyTest, FailsWhenNobodyListens) {
  // Nothing is bound at this path in the fresh folder, so sending fails; only the fixed prefix is
  // checked because the system error text follows it.
  setenv(kNotifySocketEnv, (dir_ + "/absent").c_str(), 1);
  EXPECT_THAT(Notify("READY=1").Text(),
              ::testing::StartsWith("failed to notify the service manager: "));
}

}  // namespace
}  // namespace strova::platform::service
