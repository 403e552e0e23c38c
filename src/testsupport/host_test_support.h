// Shared by the tests of the service and console host: log capture, the
// lines a run's end logs, a gate for run functions, and the signal mask that
// main() sets up in the real program.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service/signals.h"
#include "log/log.h"
#include "testsupport/log_capture.h"

namespace strova::testsupport {

// Blocked before main(), so no thread of the test program ever receives the
// signals directly.
inline const bool kSignalsBlocked = platform::service::BlockSignals().Ok();

// The lines the host logs as a run ends, as HostTest::Lines() gives them: a
// stop asked for by a signal or the service manager, the run function's
// return, and the end of a graceful stop.
inline const std::string kInterruptLine = "level=INFO msg=\"Received interrupt signal\"\n";
inline const std::string kReturnedLine = "level=INFO msg=\"Daemon run() returned\"\n";
inline const std::string kGracefulLine = "level=INFO msg=\"Daemon stopped gracefully\"\n";

// A one-way latch.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits with a generous bound; false when the gate never opened.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kSignalsBlocked); }
  // Forgets the lines logged so far.
  void ResetLog() { log_.Clear(); }
  // Waits, with a generous bound, until at least n lines were logged.
  void WaitForLines(size_t n) { log_.WaitForLines(n); }
  void TearDown() override {
    // No signal of one test may reach the next.
    sigset_t pending;
    sigpending(&pending);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
      EXPECT_FALSE(sigismember(&pending, s)) << "signal " << s << " left pending";
    }
  }
  // The lines logged, without their time field.
  std::vector<std::string> Lines() { return log_.Lines(); }

  LogCapture log_{log::LevelDebug};
};

}  // namespace strova::testsupport
