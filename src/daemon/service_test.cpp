/*
 * Drives the service host's Execute against a fake manager that records each reported state and
 * holds the control handler the host subscribes. Each test runs Execute, on its own thread when a
 * request must arrive mid-run, then checks the exit code, the log lines, the reported states and
 * that the handler was cleared by the end. Send blocks until the host has subscribed, so a request
 * is never sent before anyone listens.
 */
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "testsupport/host_test_support.h"

namespace strova::daemon {
namespace {

using platform::service::Control;
using platform::service::ControlHandler;
using platform::service::ControlRequest;
using platform::service::State;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Gate;
using testsupport::kGracefulLine;
using testsupport::kInterruptLine;
using testsupport::kReturnedLine;

// The line logged when the run returns an error; "boom" is the error text the failing runs below
// give.
const std::string kReturnedError = "level=INFO msg=\"Daemon run() returned error\" error=boom\n";

// The manager side, driven by the test.
class FakeManager : public platform::service::Manager {
 public:
  void Report(State s) override {
    std::lock_guard<std::mutex> lock(mu_);
    states_.push_back(s);
  }
  void SetControlHandler(ControlHandler fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(fn);
    // Only a non-empty handler opens the gate; clearing the handler at the end leaves it open.
    if (handler_) subscribed_.Open();
  }
  // Sends a request once the service listens.
  void Send(Control cmd, uint32_t number) {
    // Blocks until a handler has been set at least once; if the gate's wait fails, a fatal failure
    // is recorded and nothing is sent.
    ASSERT_TRUE(subscribed_.Wait());
    std::lock_guard<std::mutex> lock(mu_);
    // The handler runs while mu_ is held, so a request is never delivered while the handler is
    // being replaced.
    if (handler_) handler_(ControlRequest{cmd, number});
  }
  std::vector<State> States() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }
  bool Listening() {
    std::lock_guard<std::mutex> lock(mu_);
    // True while the host holds a non-empty handler; the tests expect false once Execute has
    // returned.
    return static_cast<bool>(handler_);
  }

 private:
  std::mutex mu_;
  std::vector<State> states_;
  ControlHandler handler_;
  Gate subscribed_;
};

class ServiceTest : public testsupport::HostTest {};

TEST_F(ServiceTest, OutcomesOfTheRun) {
  struct Case {
    const char* name;
    bool stop_first;
    bool run_fails;
    uint32_t code;
    std::vector<std::string> logs;
    std::vector<State> states;
  } cases[] = {
      {"returns by itself", false, false, 0, {kReturnedLine, kGracefulLine},
       {State::kStartPending, State::kRunning, State::kStopPending}},
      {"fails by itself", false, true, 1, {kReturnedError},
       {State::kStartPending, State::kRunning}},
      {"stopped, returns", true, false, 0, {kInterruptLine, kGracefulLine},
       {State::kStartPending, State::kRunning, State::kStopPending}},
      {"stopped, fails", true, true, 1, {kInterruptLine, kReturnedError},
       {State::kStartPending, State::kRunning, State::kStopPending}},
  };
  // A run that ends with an error on its own reports no kStopPending and logs only the error,
  // while after a stop request kStopPending is reported even when the run then fails.
  for (const Case& c : cases) {
    ResetLog();
    FakeManager manager;
    Gate stopped;
    std::vector<std::string> got_args;
    service s([] { return Error(); },
              [&](const Ctx& ctx, const std::vector<std::string>& args) {
                got_args = args;
                if (c.stop_first) {
                  // Still starting when the stop request comes.
                  EXPECT_TRUE(stopped.Wait());
                  ctx->Wait();
                }
                return c.run_fails ? Error::New("boom") : Error();
              });
    // 99 is no code Execute gives in these cases, so a result that was never assigned fails the
    // check.
    uint32_t code = 99;
    // Execute blocks until the run ends, so it runs on its own thread while the test sends
    // requests.
    std::thread host([&] { code = s.Execute({"--clean-up"}, manager); });
    if (c.stop_first) {
      manager.Send(Control::kStop, 15);
      // The interrupt is logged before the run goes on.
      WaitForLines(1);
      // The run is held until the interrupt line is logged, so the order of lines is fixed: the
      // interrupt first, then the run's outcome.
      stopped.Open();
    }
    host.join();
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(Lines(), c.logs) << c.name;
    EXPECT_EQ(manager.States(), c.states) << c.name;
    EXPECT_EQ(got_args, std::vector<std::string>{"--clean-up"}) << c.name;
    // The host clears its handler before Execute returns.
    EXPECT_FALSE(manager.Listening()) << c.name;
  }
}

TEST_F(ServiceTest, FailedStartEndsWithCodeOneAndLogsNothing) {
  FakeManager manager;
  std::atomic<bool> ran{false};
  service s([] { return Error::New("no data directory"); },
            [&](const Ctx&, const std::vector<std::string>&) {
              ran = true;
              return Error();
            });
  EXPECT_EQ(s.Execute({}, manager), 1u);
  EXPECT_FALSE(ran);
  EXPECT_THAT(Lines(), IsEmpty());
  // Only kStartPending is reported: a failed start never reaches kRunning.
  EXPECT_THAT(manager.States(), ElementsAre(State::kStartPending));
}

TEST_F(ServiceTest, InvalidControlRequestIsLoggedAtDebugAndChangesNothing) {
  FakeManager manager;
  service s([] { return Error(); },
            [&](const Ctx& ctx, const std::vector<std::string>&) {
              ctx->Wait();
              return Error();
            });
  uint32_t code = 99;
  std::thread host([&] { code = s.Execute({}, manager); });
  // Requests other than stop carry their number into a debug line; 1 and 12 let each line be
  // matched.
  manager.Send(Control::kOther, 1);
  manager.Send(Control::kOther, 12);
  // Both debug lines are written before the states are read, so the check sees the state after
  // both requests.
  WaitForLines(2);
  EXPECT_THAT(manager.States(), ElementsAre(State::kStartPending, State::kRunning));
  // The stop cancels the context the run waits on, so Execute then returns 0 and logs the
  // interrupt and graceful lines.
  manager.Send(Control::kStop, 15);
  host.join();
  EXPECT_EQ(code, 0u);
  EXPECT_THAT(Lines(),
              ElementsAre("level=DEBUG msg=\"Service received invalid control request\" request=1\n",
                          "level=DEBUG msg=\"Service received invalid control request\" request=12\n",
                          kInterruptLine, kGracefulLine));
}

}  // namespace
}  // namespace strova::daemon
