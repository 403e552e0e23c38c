/*
 * Tests the service host end to end. Each test runs StartDaemon on a thread while a notification
 * listener owned by the test plays the manager and reads the readiness and stopping messages, and
 * stop and other requests are raised as signals at the process itself. The checks cover the exit
 * code, the arguments the run receives, the captured log lines and which messages reach the
 * listener. The cases are a stop, unaccepted signals, a failing run, a failing start and a missing
 * manager.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "testsupport/host_test_support.h"
#include "platform/service/notify.h"
#include "platform/service/notify_listener.h"

namespace strova::daemon {
namespace {

using platform::service::kNotifySocketEnv;
using platform::service::NotifyListener;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kInterrupt = "level=INFO msg=\"Received interrupt signal\"\n";
const std::string kGraceful = "level=INFO msg=\"Daemon stopped gracefully\"\n";

// The service under a stand-in manager: a notification socket owned by the
// test, and stop requests raised as signals at the process.
class DaemonTest : public testsupport::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    manager_ = NotifyListener::Create();
    ASSERT_TRUE(manager_);
    // This points the dispatcher at the listener; without it the dispatcher fails, as the last
    // test shows.
    setenv(kNotifySocketEnv, manager_->Address().c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kNotifySocketEnv);
    HostTest::TearDown();
  }

  // Runs StartDaemon on a thread; Wait() gives its result.
  void Start(DaemonStartFunc start, DaemonRunFunc run, std::vector<std::string> args) {
    // The lambda holds copies of start, run and args, and result_ is read only after the join in
    // Wait.
    host_ = std::thread([this, start, run, args] { result_ = StartDaemon(start, run, args); });
  }
  Result<uint32_t> Wait() {
    host_.join();
    return result_;
  }

  std::unique_ptr<NotifyListener> manager_;
  std::thread host_;
  Result<uint32_t> result_;
};

Error NoStart() { return {}; }
// It returns no error once cancelled, so a stop takes the graceful path with exit code 0.
Error UntilCancelled(const Ctx& ctx, const std::vector<std::string>&) {
  ctx->Wait();
  return {};
}

TEST_F(DaemonTest, StopSignalsEndTheServiceWithCodeZero) {
  for (int signo : {SIGTERM, SIGINT}) {
    // The log is fresh for each signal, so each round sees only its own two lines.
    ResetLog();
    std::vector<std::string> got_args;
    Start(NoStart,
          [&](const Ctx& ctx, const std::vector<std::string>& args) {
            got_args = args;
            return UntilCancelled(ctx, args);
          },
          {"strova-agent", "daemon", "--reg-token", "t"});
    // Waits until the service has reported running before raising the stop.
    ASSERT_EQ(manager_->Next(), "READY=1");
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    // This is sent with the stop-pending report that follows the stop request.
    EXPECT_EQ(manager_->Next(), "STOPPING=1");
    auto [code, err] = Wait();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(code, 0u);
    // The program path and mode word are not passed to the run.
    EXPECT_EQ(got_args, (std::vector<std::string>{"--reg-token", "t"}));
    EXPECT_THAT(Lines(), ElementsAre(kInterrupt, kGraceful)) << signo;
  }
}

TEST_F(DaemonTest, UnacceptedSignalsAreInvalidControlRequests) {
  Start(NoStart, UntilCancelled, {"strova-agent"});
  ASSERT_EQ(manager_->Next(), "READY=1");
  for (int signo : {SIGHUP, SIGUSR1, SIGUSR2}) {
    // Counted before the signal: its line may be written before kill returns.
    size_t before = Lines().size();
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    // Waiting for each line keeps the logged order the same as the order of the raised signals.
    WaitForLines(before + 1);
  }
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto [code, err] = Wait();
  EXPECT_FALSE(err);
  EXPECT_EQ(code, 0u);
  const std::string invalid = "level=DEBUG msg=\"Service received invalid control request\" ";
  EXPECT_THAT(Lines(), ElementsAre(invalid + "request=" + std::to_string(SIGHUP) + "\n",
                                   invalid + "request=" + std::to_string(SIGUSR1) + "\n",
                                   invalid + "request=" + std::to_string(SIGUSR2) + "\n",
                                   kInterrupt, kGraceful));
}

TEST_F(DaemonTest, RunErrorGivesExitCodeOne) {
  Start(NoStart,
        [](const Ctx&, const std::vector<std::string>&) { return Error::New("bad flag"); },
        {"strova-agent", "daemon"});
  auto [code, err] = Wait();
  EXPECT_FALSE(err);
  EXPECT_EQ(code, 1u);
  EXPECT_THAT(Lines(),
              ElementsAre("level=INFO msg=\"Daemon run() returned error\" error=\"bad flag\"\n"));
  // Running is reported before the run starts, so readiness was sent even though the run failed at
  // once.
  EXPECT_EQ(manager_->Next(), "READY=1");
}

TEST_F(DaemonTest, FailedStartGivesExitCodeOneWithoutReadiness) {
  std::atomic<bool> ran{false};
  Start([] { return Error::New("no data directory"); },
        [&](const Ctx&, const std::vector<std::string>&) {
          ran = true;
          return Error();
        },
        {"strova-agent", "daemon"});
  auto [code, err] = Wait();
  EXPECT_FALSE(err);
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(ran);
  EXPECT_THAT(Lines(), IsEmpty());
  // A failed start reports nothing after start pending, so no readiness message is waiting.
  EXPECT_EQ(manager_->Next(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(DaemonTest, OutsideTheServiceManagerTheDispatcherFails) {
  unsetenv(kNotifySocketEnv);
  std::atomic<bool> started{false};
  auto [code, err] = StartDaemon(
      [&] {
        started = true;
        return Error();
      },
      UntilCancelled, {"strova-agent"});
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("could not connect to the service manager"));
  // The dispatcher fails before the start function is called.
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace strova::daemon
