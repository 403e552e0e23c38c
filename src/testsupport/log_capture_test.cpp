/*
 * Checks that LogCapture catches lines, records and waits across threads, and that leaving its
 * scope hands the log back to whatever was installed before.
 */
#include "testsupport/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace strova::testsupport {
namespace {

class Collect : public Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    text.append(p);
    return p.size();
  }
  std::string text;
};

TEST(LogCaptureTest, CapturesThenPutsThePreviousWriterAndLevelBack) {
  auto outer = std::make_shared<Collect>();
  log::SetLogWriter(outer);
  log::SetLogLevel(log::LevelWarning);
  {
    LogCapture capture;
    log::Debug("inside", "k", 1);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"level=DEBUG msg=inside k=1\n"});
    EXPECT_TRUE(capture.Text().starts_with("time="));
    capture.Clear();
    EXPECT_TRUE(capture.Lines().empty());
  }
  EXPECT_EQ(log::GetLogLevel(), log::LevelWarning);
  log::Warn("outside");
  EXPECT_NE(outer->text.find("msg=outside"), std::string::npos);
  // The log is process-wide, so a writer on fd 1 and level Info are put in place for the tests
  // that follow.
  log::SetLogWriter(std::make_shared<FdWriter>(1));
  log::SetLogLevel(log::LevelInfo);
}

TEST(LogCaptureTest, RecordsWarningsAndErrorsThenPutsThePreviousHookBack) {
  bool outer_called = false;
  log::SetHook([&](std::string_view, const log::Args&) { outer_called = true; });
  {
    LogCapture capture;
    // Info is expected not to reach the hook, so only the warning makes a record, and the outer
    // hook stays uncalled while the capture is installed.
    log::Info("quiet");
    log::Warn("Careful", "key", "k1", "count", 3);
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].msg, "Careful");
    EXPECT_EQ(records[0].Value("key"), "k1");
    EXPECT_EQ(records[0].Value("absent"), "");
    EXPECT_EQ(records[0].Flat(), "Careful key k1 count 3");
    EXPECT_FALSE(outer_called);
  }
  log::Warn("after");
  EXPECT_TRUE(outer_called);
  log::SetHook(nullptr);
}

TEST(LogCaptureTest, WaitsForLinesFromOtherThreads) {
  LogCapture capture;
  std::thread t([] {
    for (int i = 0; i < 3; ++i) log::Info("line", "i", i);
  });
  EXPECT_TRUE(capture.WaitForLines(3));
  t.join();
  // Only three lines exist after the join, so asking for a fourth must time out.
  EXPECT_FALSE(capture.WaitForLines(4, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace strova::testsupport
