/*
 * Tests RunServiceDispatcher with a NotifyListener bound in place of the service manager's socket.
 * Each test runs a body that reports states, releases a ReadyGate or takes control requests raised
 * by signals. Each test then checks the notification messages, the exit code or the requests that
 * reach that body. The fixture gives every test a fresh listener and points NOTIFY_SOCKET at it
 * before the dispatcher starts.
 */
#include "platform/service/dispatcher.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/service/notify.h"
#include "platform/service/notify_listener.h"
#include "testsupport/wait_queue.h"

namespace strova::platform::service {
namespace {

using Args = std::vector<std::string>;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no folder, Create binds an abstract-namespace name made from the process id and a
    // per-process counter, so successive tests never share a socket.
    listener_ = NotifyListener::Create();
    ASSERT_TRUE(listener_);
    // The last argument overwrites any value left by an earlier test.
    setenv(kNotifySocketEnv, listener_->Address().c_str(), 1);
  }
  // Unset after every test so that a later test expecting no manager does not find a stale
  // address.
  void TearDown() override { unsetenv(kNotifySocketEnv); }
  std::unique_ptr<NotifyListener> listener_;
};

TEST_F(DispatcherTest, FailsOutsideTheServiceManager) {
  // With NOTIFY_SOCKET gone, the dispatcher must fail before calling the body.
  unsetenv(kNotifySocketEnv);
  bool called = false;
  auto [code, err] = RunServiceDispatcher({"agent", "daemon"}, [&](const Args&, Manager&) {
    called = true;
    return 0u;
  });
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("could not connect to the service manager"));
  EXPECT_FALSE(called);
}

// The start parameters are what follows the mode word "daemon": for {"agent", "daemon",
// "--reg-token", "x"} the body gets {"--reg-token", "x"}, and with no arguments after the program
// name it gets none. The body's return value, 7, must come back as the code.
TEST_F(DispatcherTest, StartParametersFollowTheModeWordAndTheExitCodeIsReturned) {
  struct Case {
    Args process;
    Args want;
  } cases[] = {
      {{"agent"}, {}},
      {{"agent", "daemon"}, {}},
      {{"agent", "daemon", "--reg-token", "x"}, {"--reg-token", "x"}},
  };
  for (const Case& c : cases) {
    Args got;
    auto [code, err] = RunServiceDispatcher(c.process, [&](const Args& args, Manager&) {
      got = args;
      return 7u;
    });
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(DispatcherTest, StatesBecomeNotifications) {
  // kStartPending sends nothing; kRunning must produce "READY=1" and kStopPending "STOPPING=1", in
  // that order.
  auto [code, err] = RunServiceDispatcher({"agent"}, [](const Args&, Manager& m) {
    m.Report(State::kStartPending);
    m.Report(State::kRunning);
    m.Report(State::kStopPending);
    return 0u;
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(listener_->Next(), "READY=1");
  EXPECT_EQ(listener_->Next(), "STOPPING=1");
  // A zero timeout makes Next poll once and return at once, so an empty result shows that no
  // further message was sent.
  EXPECT_EQ(listener_->Next(std::chrono::milliseconds(0)), std::nullopt);
}

// With a gate, "READY=1" needs both the running state and the program's
// word that its start-up succeeded; a stop that comes first withholds it.
TEST_F(DispatcherTest, ReadyWaitsForTheProgramsStartup) {
  enum Step { kRunning, Release, kStopping };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"released while running", {kRunning, Release, kStopping}, {"READY=1", "STOPPING=1"}},
      {"released before running", {Release, kRunning, kStopping}, {"READY=1", "STOPPING=1"}},
      {"never released", {kRunning, kStopping}, {"STOPPING=1"}},
      {"released after the stop", {kRunning, kStopping, Release}, {"STOPPING=1"}},
  };
  for (const Case& c : cases) {
    // A new gate for each case, passed as the third argument, so a release in one case cannot
    // carry into the next.
    auto gate = std::make_shared<ReadyGate>();
    auto [code, err] = RunServiceDispatcher(
        {"agent"},
        [&](const Args&, Manager& m) {
          for (Step step : c.steps) {
            if (step == kRunning) m.Report(State::kRunning);
            if (step == Release) gate->Release();
            if (step == kStopping) m.Report(State::kStopPending);
          }
          return 0u;
        },
        gate);
    ASSERT_FALSE(err) << err.Text();
    // Next waits up to its default timeout for each expected message.
    for (const std::string& want : c.want) EXPECT_EQ(listener_->Next(), want) << c.name;
    EXPECT_EQ(listener_->Next(std::chrono::milliseconds(0)), std::nullopt) << c.name;
  }
}

TEST_F(DispatcherTest, SignalsBecomeControlRequests) {
  // SIGTERM and SIGINT, the entries of kServiceStopSignals, must become kStop; SIGHUP, SIGUSR1 and
  // SIGUSR2, the entries of kServiceInvalidSignals, must become kOther, each with the signal's
  // number.
  struct Case {
    int signo;
    Control cmd;
  } cases[] = {
      {SIGTERM, Control::kStop},  {SIGINT, Control::kStop},   {SIGHUP, Control::kOther},
      {SIGUSR1, Control::kOther}, {SIGUSR2, Control::kOther},
  };
  auto [code, err] = RunServiceDispatcher({"agent"}, [&](const Args&, Manager& m) {
    testsupport::WaitQueue<ControlRequest> got;
    // Raised before anyone listens: delivered once a handler is set.
    EXPECT_EQ(::kill(::getpid(), SIGTERM), 0);
    // The SIGTERM raised above must be the first request the handler sees.
    m.SetControlHandler([&](const ControlRequest& r) { got.Push(r); });
    auto first = got.Next();
    EXPECT_TRUE(first && first->cmd == Control::kStop && first->number == SIGTERM);
    for (const Case& c : cases) {
      EXPECT_EQ(::kill(::getpid(), c.signo), 0);
      auto r = got.Next();
      EXPECT_TRUE(r) << c.signo;
      if (!r) continue;
      EXPECT_EQ(r->cmd, c.cmd) << c.signo;
      EXPECT_EQ(r->number, static_cast<uint32_t>(c.signo));
    }
    // The handler refers to got in this body, so it is cleared before got goes out of scope.
    m.SetControlHandler(nullptr);
    return 0u;
  });
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace strova::platform::service
