#include "log/log.h"

#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/local_time.h"

namespace strova::log {
namespace {

using namespace std::chrono_literals;

class CaptureWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(p);
    return p.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_shared<CaptureWriter>();
    SetLogWriter(writer_);
    SetLogLevel(LevelInfo);
    SetHook([](std::string_view, const Args&) {});
  }
  void TearDown() override {
    SetFallbackWriter(nullptr);
    SetLogWriter(std::make_shared<FdWriter>(1));
    SetLogLevel(LevelInfo);
  }
  // The line without its "time=... " prefix.
  std::string Body(size_t i = 0) {
    auto lines = writer_->Lines();
    if (i >= lines.size()) return "<none>";
    const std::string& l = lines[i];
    return l.substr(l.find(' ') + 1);
  }
  std::shared_ptr<CaptureWriter> writer_;
};

TEST_F(LogTest, LineFormat) {
  testsupport::SetTZ tz("CET-1");
  Info("Starting agent execution loop", "version", "1.0.20");
  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+01:00 level=INFO )"
                           R"(msg="Starting agent execution loop" version=1\.0\.20\n)")))
      << lines[0];
}

TEST_F(LogTest, ZeroOffsetWritesZ) {
  testsupport::SetTZ tz("UTC0");
  Info("done");
  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(time=\S+\.\d{3}Z level=INFO msg=done\n)")))
      << lines[0];
}

TEST_F(LogTest, ValueRenderingAndQuoting) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value("C:\\Program Files"), "\"C:\\\\Program Files\""},
      {Value("C:\\Temp"), "C:\\Temp"},
      {Value("a=b"), "\"a=b\""},
      {Value(""), "\"\""},
      {Value("say \"hi\""), "\"say \\\"hi\\\"\""},
      {Value("line\nbreak\ttab\v"), "\"line\\nbreak\\ttab\\v\""},
      {Value("del\x7f"), "\"del\\x7f\""},
      {Value("bad\xff"), "\"bad\\xff\""},
      {Value("caf\xc3\xa9"), "caf\xc3\xa9"},
      {Value("nb\xc2\xa0sp"), "\"nb\\u00a0sp\""},
      {Value("zw\xe2\x80\x8b"), "\"zw\\u200b\""},
      {Value(int64_t{-42}), "-42"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(true), "true"},
      {Value(1e6), "1e+06"},
      {Value(0.25), "0.25"},
      {Value(90s), "1m30s"},
      {Value(500ms), "500ms"},
      {Value(0s), "0s"},
      {Value(::strova::Error::New("open x: denied")), "\"open x: denied\""},
      {Value(::strova::Error()), "<nil>"},
      {Value(Bytes{"abc"}), "\"abc\""},
      {Value(nullptr), "<nil>"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendPairs(out, Args{Value("k"), c.v});
    EXPECT_EQ(out, std::string(" k=") + c.want);
  }
}

TEST_F(LogTest, PairWalking) {
  std::string out;
  AppendPairs(out, Args{Value("a"), Value(1), Value(7), Value("b"), Value(2), Value("tail")});
  EXPECT_EQ(out, " a=1 !BADKEY=7 b=2 !BADKEY=tail");
  out.clear();
  AppendPairs(out, Args{Value(""), Value(), Value(""), Value(3)});
  EXPECT_EQ(out, " \"\"=3");
}

TEST_F(LogTest, MessageQuoting) {
  Info("done");
  Info("");
  EXPECT_EQ(Body(0), "level=INFO msg=done\n");
  EXPECT_EQ(Body(1), "level=INFO msg=\"\"\n");
}

TEST_F(LogTest, HookRunsBeforeLevelFilter) {
  std::vector<std::string> seen;
  SetHook([&](std::string_view msg, const Args& args) {
    seen.push_back(std::string(msg) + ":" + std::to_string(args.size()));
  });
  SetLogLevel(LevelError);
  Warn("disk slow", "path", "/x");
  Info("not hooked");
  EXPECT_TRUE(writer_->Lines().empty());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "disk slow:2");
  Error("broken");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(writer_->Lines().size(), 1u);
}

TEST_F(LogTest, LevelFilterBetweenNamedLevels) {
  SetLogLevel(static_cast<Level>(2));
  Info("dropped");
  Warn("kept");
  Error("kept too");
  EXPECT_EQ(writer_->Lines().size(), 2u);
  EXPECT_EQ(Body(0), "level=WARN msg=kept\n");
}

TEST(LevelTest, Names) {
  struct Case {
    int64_t level;
    const char* name;
  } cases[] = {{-9, "TRACE"}, {-8, "TRACE"}, {-6, "TRACE"}, {-4, "DEBUG"}, {-1, "DEBUG"},
               {0, "INFO"},   {2, "INFO"},   {4, "WARN"},   {6, "WARN"},   {8, "ERROR"},
               {100, "ERROR"}};
  for (const auto& c : cases) EXPECT_EQ(LevelString(static_cast<Level>(c.level)), c.name);
}

TEST(LevelTest, Parse) {
  struct Case {
    const char* text;
    int64_t level;
    const char* err;
  } cases[] = {
      {"debug", -4, ""},         {"TRACE", -8, ""},       {"Error", 8, ""},
      {"warn", 4, ""},           {"info", 0, ""},
      {" info", 0, "unknown log level:  INFO"},
      {"Warning", 0, "unknown log level: WARNING"},
      {"", 0, "unknown log level: "},
  };
  for (const auto& c : cases) {
    auto [level, err] = ParseLogLevel(c.text);
    EXPECT_EQ(level, c.level) << c.text;
    EXPECT_EQ(err.Text(), c.err) << c.text;
  }
}

// A writer whose next writes fail with a chosen error.
class RefusingWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    if (refuse) return Result<size_t>(0, refuse);
    lines.emplace_back(p);
    return p.size();
  }
  std::mutex mu;
  ::strova::Error refuse;
  std::vector<std::string> lines;
};

// What the writer cannot take reaches the fallback writer (the journal):
// warnings and errors it failed to write, the first of a run after a line
// with the writer's error; of the lines it drops on purpose, the errors.
TEST_F(LogTest, LinesTheWriterCannotTakeGoToTheFallback) {
  auto day_file = std::make_shared<RefusingWriter>();
  auto journal = std::make_shared<CaptureWriter>();
  SetLogWriter(day_file);
  SetFallbackWriter(journal);
  const ::strova::Error full = ::strova::Error::New("write /data/log-01-01-2026.log: No space left on device");
  struct Step {
    ::strova::Error refuse;
    Level level;
    const char* msg;
    std::vector<std::string> journal;  // the lines' bodies the step adds
  } steps[] = {
      {{}, LevelError, "written", {}},
      {full, LevelInfo, "info lost", {}},
      {full, LevelWarning, "disk full",
       {"level=ERROR msg=\"Log lines cannot be written to the log\" "
        "error=\"write /data/log-01-01-2026.log: No space left on device\"\n",
        "level=WARN msg=\"disk full\"\n"}},
      {full, LevelError, "backup failed", {"level=ERROR msg=\"backup failed\"\n"}},
      {{}, LevelInfo, "space again", {}},
      {full, LevelError, "full again",
       {"level=ERROR msg=\"Log lines cannot be written to the log\" "
        "error=\"write /data/log-01-01-2026.log: No space left on device\"\n",
        "level=ERROR msg=\"full again\"\n"}},
      {kErrLineDropped, LevelWarning, "past the bound", {}},
      {kErrLineDropped, LevelError, "error past the bound", {"level=ERROR msg=\"error past the bound\"\n"}},
  };
  size_t seen = 0;
  for (const Step& step : steps) {
    {
      std::lock_guard<std::mutex> lock(day_file->mu);
      day_file->refuse = step.refuse;
    }
    HookedRecord(step.level, step.msg, {});
    auto lines = journal->Lines();
    ASSERT_EQ(lines.size(), seen + step.journal.size()) << step.msg;
    for (size_t i = 0; i < step.journal.size(); ++i) {
      const std::string& l = lines[seen + i];
      EXPECT_EQ(l.substr(l.find(' ') + 1), step.journal[i]) << step.msg;
    }
    seen = lines.size();
  }
  EXPECT_EQ(day_file->lines.size(), 2u);
}

TEST_F(LogTest, ConcurrentLinesDoNotInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) Info("line", "t", t, "i", i);
    });
  }
  std::thread swapper([this] {
    for (int i = 0; i < 50; i++) {
      SetLogLevel(LevelInfo);
      SetHook([](std::string_view, const Args&) {});
      SetLogWriter(writer_);
    }
  });
  for (auto& th : threads) th.join();
  swapper.join();
  auto lines = writer_->Lines();
  EXPECT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace strova::log
