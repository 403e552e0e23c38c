// Shared by the host tests: log capture, a gate for run functions, and the
// signal mask that main() sets up in the real program.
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
#include "sinkkit/log/log.h"

namespace strova::daemon::testing {

// Blocked before main(), so no thread of the test program ever receives the
// signals directly.
inline const bool kSignalsBlocked = platform::service::BlockSignals().ok();

class CaptureWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Without the time field.
    std::string line(p);
    lines_.push_back(line.substr(line.find(' ') + 1));
    return p.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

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
  void SetUp() override {
    ASSERT_TRUE(kSignalsBlocked);
    ResetLog();
    log::SetLogLevel(log::LevelDebug);
  }
  void ResetLog() {
    writer_ = std::make_shared<CaptureWriter>();
    log::SetLogWriter(writer_);
  }
  // Waits, with a generous bound, until at least n lines were logged.
  void WaitForLines(size_t n) {
    for (int i = 0; i < 6000 && writer_->Lines().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    log::SetLogWriter(std::make_shared<FdWriter>(1));
    log::SetLogLevel(log::LevelInfo);
    // No signal of one test may reach the next.
    sigset_t pending;
    sigpending(&pending);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
      EXPECT_FALSE(sigismember(&pending, s)) << "signal " << s << " left pending";
    }
  }
  std::vector<std::string> Lines() { return writer_->Lines(); }

  std::shared_ptr<CaptureWriter> writer_;
};

}  // namespace strova::daemon::testing
