#include "sinkkit/rolling_writer.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "log/log.h"

#include "testsupport/files.h"
#include "testsupport/local_time.h"
#include "testsupport/read_all.h"
#include "testsupport/scratch_volume.h"

namespace strova::sinkkit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::WriteFile;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// True when fd refers to the file at path.
bool SameFile(int fd, const fs::path& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Sends standard error into a file for the lifetime of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : file_(file) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    return testsupport::ReadAll(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

class RollingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rolling_writer_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "logs";
    fs::create_directory(dir_);
    SetNow(2024, 12, 10, 9, 0, 0);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }

  void SetNow(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
    now_ = Time::FromCivil(y, mo, d, h, mi, s, ns, /*utc=*/false);
  }

  std::shared_ptr<RollingWriter> Create() {
    auto [w, err] = CreateRollingWriter(
        dir_.string(), {WithClock([this] { return now_; }), WithSteadyClock([this] { return steady_; }),
                        WithChangeFileHook([this](int fd) { hooked_.push_back(fd); })});
    EXPECT_FALSE(err) << err.Text();
    return w;
  }

  // One hour ahead of UTC all year round.
  testsupport::SetTZ tz_{"CET-1"};
  fs::path root_;
  fs::path dir_;
  Time now_;
  // Moves only when a test moves it.
  std::chrono::steady_clock::time_point steady_;
  std::vector<int> hooked_;
};

TEST_F(RollingWriterTest, CreatesTodaysEmptyFileWithPrivateMode) {
  auto w = Create();
  ASSERT_TRUE(w);
  fs::path file = dir_ / "log-10-12-2024.log";
  EXPECT_EQ(Names(dir_), std::set<std::string>{"log-10-12-2024.log"});
  EXPECT_EQ(fs::file_size(file), 0u);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(hooked_.size(), 1u);
  EXPECT_TRUE(SameFile(hooked_[0], file));
}

TEST_F(RollingWriterTest, ReopeningTheSameDayAppends) {
  WriteFile(dir_ / "log-10-12-2024.log", "before\n");
  auto w = Create();
  ASSERT_TRUE(w);
  auto [n, err] = w->Write("after\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(testsupport::ReadAll(dir_ / "log-10-12-2024.log"), "before\nafter\n");
}

TEST_F(RollingWriterTest, FirstWriteAfterMidnightSwitchesFileAndCleansUp) {
  SetNow(2024, 12, 10, 23, 59, 59, 999999999);
  auto w = Create();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Write("a\n").err);
  // Appear after the first clean-up, so only the switch can remove them.
  WriteFile(dir_ / "log-05-12-2024.log", "old\n");
  for (int day = 6; day <= 9; ++day) WriteFile(dir_ / StrFormat("log-%02d-12-2024.log", day), "kept\n");
  SetNow(2024, 12, 11, 0, 0, 0);
  // Nothing happens without a write: there is no timer.
  EXPECT_EQ(hooked_.size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "log-05-12-2024.log"));

  ASSERT_FALSE(w->Write("b\n").err);
  EXPECT_EQ(testsupport::ReadAll(dir_ / "log-10-12-2024.log"), "a\n");
  EXPECT_EQ(testsupport::ReadAll(dir_ / "log-11-12-2024.log"), "b\n");
  ASSERT_EQ(hooked_.size(), 2u);
  EXPECT_TRUE(SameFile(hooked_[1], dir_ / "log-11-12-2024.log"));
  // The previous day's file was closed.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    EXPECT_FALSE(SameFile(fd, dir_ / "log-10-12-2024.log"));
  }
  // At 00:00 on 11 Dec (+01:00) the cut-off is 5 Dec 23:00 UTC.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"log-06-12-2024.log", "log-07-12-2024.log",
                                                 "log-08-12-2024.log", "log-09-12-2024.log",
                                                 "log-10-12-2024.log", "log-11-12-2024.log"}));
}

// A stream of lines fills a day's file to its bound and no further; the
// file says that lines were dropped, and the next day's file says how many.
TEST_F(RollingWriterTest, DaysFileStopsAtItsSizeLimit) {
  constexpr uint64_t kLimit = 64 * 1024;
  auto [w, err] = CreateRollingWriter(dir_.string(), {WithClock([this] { return now_; }), WithSizeLimit(kLimit)});
  ASSERT_FALSE(err) << err.Text();
  const std::string line = "level=WARN msg=\"IPC server: failed to read request\" " + std::string(60, 'x') + "\n";
  constexpr int kLines = 20000;  // about 2.3 MB
  int written = 0;
  for (int i = 0; i < kLines; ++i) {
    auto [n, werr] = w->Write(line);
    if (werr) {
      ASSERT_TRUE(Is(werr, log::kErrLineDropped)) << werr.Text();
      ASSERT_EQ(n, 0u);
      continue;
    }
    ASSERT_EQ(written++, i) << "a line written after one was dropped";
    ASSERT_EQ(n, line.size());
  }
  const std::string day = testsupport::ReadAll(dir_ / "log-10-12-2024.log");
  EXPECT_LE(day.size(), kLimit);
  const size_t last = day.rfind('\n', day.size() - 2);
  EXPECT_THAT(day.substr(last + 1), HasSubstr("the day's log file reached its size limit"));
  const size_t lines_kept = (last + 1) / line.size();
  EXPECT_EQ(lines_kept, static_cast<size_t>(written));
  EXPECT_EQ(day.substr(0, lines_kept * line.size()).find("level=WARN msg=\"Log"), std::string::npos);

  SetNow(2024, 12, 11, 0, 0, 1);
  ASSERT_FALSE(w->Write("next day\n").err);
  const std::string next = testsupport::ReadAll(dir_ / "log-11-12-2024.log");
  EXPECT_THAT(next, HasSubstr("file=log-10-12-2024.log"));
  EXPECT_THAT(next, HasSubstr("dropped=" + std::to_string(kLines - lines_kept) + "\n"));
  EXPECT_TRUE(next.ends_with("\nnext day\n")) << next;
}

// The bound counts what the file held when it was opened again.
TEST_F(RollingWriterTest, ReopenedFileCountsWhatItHolds) {
  WriteFile(dir_ / "log-10-12-2024.log", std::string(8000, 'o') + "\n");
  auto [w, err] = CreateRollingWriter(dir_.string(), {WithClock([this] { return now_; }), WithSizeLimit(8192)});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(Is(w->Write("dropped\n").err, log::kErrLineDropped));
  ASSERT_TRUE(Is(w->Write("dropped too\n").err, log::kErrLineDropped));
  w.reset();  // says how many at the end of the file
  const std::string day = testsupport::ReadAll(dir_ / "log-10-12-2024.log");
  EXPECT_EQ(day.find("dropped\n"), std::string::npos);
  EXPECT_THAT(day, HasSubstr("dropped=2\n"));
}

// Once the notice is written, no line follows it, not even one that would
// still fit; closing the writer (the program's stop) says how many were
// dropped, counting those.
TEST_F(RollingWriterTest, NothingFollowsTheNoticeAndCloseSaysHowMany) {
  auto [w, err] = CreateRollingWriter(dir_.string(), {WithClock([this] { return now_; }), WithSizeLimit(8192)});
  ASSERT_FALSE(err) << err.Text();
  const std::string kept = std::string(3000, 'k') + "\n";
  ASSERT_FALSE(w->Write(kept).err);
  ASSERT_TRUE(Is(w->Write(std::string(2000, 'l') + "\n").err, log::kErrLineDropped));
  ASSERT_TRUE(Is(w->Write("level=ERROR msg=short\n").err, log::kErrLineDropped));
  ASSERT_TRUE(Is(w->Write("s\n").err, log::kErrLineDropped));
  w->Close();
  EXPECT_TRUE(w->Write("after the stop\n").err);
  const std::string day = testsupport::ReadAll(dir_ / "log-10-12-2024.log");
  ASSERT_TRUE(day.starts_with(kept));
  std::vector<std::string> lines;
  std::istringstream in(day.substr(kept.size()));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << day;
  EXPECT_THAT(lines[0], HasSubstr("msg=\"Log lines are dropped until the next day"));
  EXPECT_THAT(lines[1], HasSubstr("msg=\"Log lines were dropped"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" dropped=3"));
}

// A write that the file system refuses (full, or sent read-only) fails and
// names the day's file.
TEST_F(RollingWriterTest, RefusedWriteNamesTheFile) {
  struct Case {
    const char* name;
    bool read_only;
    const char* cause;
  } cases[] = {
      {"full", false, "No space left on device"},
      {"read-only", true, "Read-only file system"},
  };
  for (const Case& c : cases) {
    const std::string dir = (root_ / c.name).string();
    testsupport::ScratchVolume vol = c.read_only ? testsupport::ScratchVolume::Ext4(dir, 8 << 20)
                                                 : testsupport::ScratchVolume::Tmpfs(dir, 256 << 10);
    if (!vol.Unavailable().empty()) GTEST_SKIP() << vol.Unavailable();
    auto [w, err] = CreateRollingWriter(dir, {WithClock([this] { return now_; })});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(c.read_only ? vol.Abort() : vol.Fill());
    const std::string line = "level=ERROR msg=\"Backup failed\" " + std::string(5000, 'e') + "\n";
    Error werr = w->Write(line).err;
    ASSERT_TRUE(werr) << c.name;
    EXPECT_FALSE(Is(werr, log::kErrLineDropped)) << c.name;
    EXPECT_EQ(werr.Text(), "failed to write log file " + dir + "/log-10-12-2024.log: write: " + c.cause)
        << c.name;
  }
}

TEST_F(RollingWriterTest, ClockSetBackAcrossMidnightAlsoSwitches) {
  auto w = Create();
  ASSERT_TRUE(w);
  SetNow(2024, 12, 9, 23, 0, 0);
  ASSERT_FALSE(w->Write("x\n").err);
  EXPECT_EQ(testsupport::ReadAll(dir_ / "log-09-12-2024.log"), "x\n");
  EXPECT_EQ(hooked_.size(), 2u);
}

TEST_F(RollingWriterTest, CleanUpDeletesOnlyDatedLogFilesOlderThanFiveDays) {
  // At 09:00 on 10 Dec, one hour ahead of UTC, the cut-off is 5 Dec 08:00 UTC.
  struct Case {
    const char* name;
    bool dir;
    bool deleted;
  } cases[] = {
      {"log-05-12-2024.log", false, true},
      {"log-06-12-2024.log", false, false},
      {"log-01-01-2020.log", false, true},
      {"01-01-2020.log", false, true},       // the prefix is optional
      {"log-29-02-2024.log", false, true},   // a leap day
      {"log-29-02-2023.log", false, false},  // no such date
      {"log-31-02-2024.log", false, false},
      {"log-00-01-2020.log", false, false},
      {"log-01-13-2020.log", false, false},
      {"log-1-1-2024.log", false, false},    // day and month need two digits
      {"log-01-01-20201.log", false, false},
      {"log-log-01-01-2020.log", false, false},  // one prefix only
      {"notes.log", false, false},
      {"log-01-01-2020.LOG", false, false},  // the extension is case-sensitive
      {"log-01-01-2020.txt", false, false},
      {"log-01-01-2020.log.1", false, false},
      {"log-01-01-2021.log", true, false},   // folders stay
      {"log-10-12-2024.log", false, false},  // today's
      // The days between: the newest files are kept whatever their dates,
      // so the rule shows once they are there.
      {"log-07-12-2024.log", false, false},
      {"log-08-12-2024.log", false, false},
      {"log-09-12-2024.log", false, false},
  };
  for (const Case& c : cases) {
    if (c.dir) {
      fs::create_directory(dir_ / c.name);
    } else {
      WriteFile(dir_ / c.name, "");
    }
  }
  auto w = Create();
  ASSERT_TRUE(w);
  std::set<std::string> left = Names(dir_);
  for (const Case& c : cases) {
    EXPECT_EQ(left.count(c.name) == 0, c.deleted) << c.name;
  }
}

// The wall clock set 30 days ahead for one line and then back: none of the
// four earlier days' files goes, nor today's; the file dated ahead stays,
// as a file dated after today does.
TEST_F(RollingWriterTest, WallClockSetAheadAndBackDeletesNoEarlierFile) {
  const std::set<std::string> earlier = {"log-06-12-2024.log", "log-07-12-2024.log",
                                         "log-08-12-2024.log", "log-09-12-2024.log"};
  for (const std::string& name : earlier) WriteFile(dir_ / name, "earlier\n");
  auto w = Create();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Write("before\n").err);
  SetNow(2025, 1, 9, 9, 0, 0);
  steady_ += std::chrono::seconds(1);
  ASSERT_FALSE(w->Write("ahead\n").err);
  SetNow(2024, 12, 10, 9, 0, 2);
  steady_ += std::chrono::seconds(1);
  ASSERT_FALSE(w->Write("after\n").err);

  std::set<std::string> expected = earlier;
  expected.insert({"log-10-12-2024.log", "log-09-01-2025.log"});
  EXPECT_EQ(Names(dir_), expected);
  EXPECT_EQ(testsupport::ReadAll(dir_ / "log-10-12-2024.log"), "before\nafter\n");
  EXPECT_EQ(testsupport::ReadAll(dir_ / "log-09-12-2024.log"), "earlier\n");
}

// The clock at start decides which files look old, and it may be wrong: the
// newest of the writer's files are kept whatever their dates say, so no
// start deletes the last five days the agent wrote, and a right clock keeps
// five days as before.
TEST_F(RollingWriterTest, StartKeepsTheLastFiveDaysWrittenWhateverTheClock) {
  auto days = [](int first, int last, int month, int year) {
    std::set<std::string> out;
    for (int d = first; d <= last; ++d) out.insert(StrFormat("log-%02d-%02d-%04d.log", d, month, year));
    return out;
  };
  auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::set<std::string> before;
    Civil start;  // 09:00 local
    std::set<std::string> after;
  } cases[] = {
      // The days up to today, 10 December; a right clock at 09:00, one hour
      // ahead of UTC, keeps the files of 6 December and later.
      {"right clock", days(1, 10, 12, 2024), {2024, 12, 10}, days(6, 10, 12, 2024)},
      {"30 days ahead", days(5, 10, 12, 2024), {2025, 1, 9},
       with(days(6, 10, 12, 2024), {"log-09-01-2025.log"})},
      // Yesterday was written 30 days ahead too.
      {"30 days ahead since yesterday", with(days(5, 8, 12, 2024), {"log-08-01-2025.log"}), {2025, 1, 9},
       with(days(6, 8, 12, 2024), {"log-08-01-2025.log", "log-09-01-2025.log"})},
      {"set right after a day 30 days ahead", with(days(4, 8, 12, 2024), {"log-08-01-2025.log"}),
       {2024, 12, 10}, with(days(5, 8, 12, 2024), {"log-08-01-2025.log", "log-10-12-2024.log"})},
      // As the clock cannot tell a pause from a step, the last five days
      // written stay after a pause too.
      {"after a month without a start", days(1, 10, 11, 2024), {2024, 12, 10},
       with(days(6, 10, 11, 2024), {"log-10-12-2024.log"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const std::string& name : c.before) WriteFile(dir_ / name, "written\n");
    SetNow(c.start.year, c.start.month, c.start.day, 9, 0, 0);
    auto w = Create();
    ASSERT_TRUE(w);
    EXPECT_EQ(Names(dir_), c.after);
  }
}

// A file goes once it is more than five days old by the wall clock and, counted
// from when the writer first found it, by the steady clock too. A file dated
// after the moment it was found (the clock was behind at start) counts from
// its date. (The files of the four days before the later one are the newest,
// kept whatever their dates, so the clocks alone decide for the others.)
TEST_F(RollingWriterTest, CleanUpWaitsForTheSteadyClockToo) {
  const std::set<std::string> earlier = {"log-06-12-2024.log", "log-07-12-2024.log",
                                         "log-08-12-2024.log", "log-09-12-2024.log"};
  const std::set<std::string> newest = {"log-12-12-2024.log", "log-13-12-2024.log",
                                        "log-14-12-2024.log", "log-15-12-2024.log"};
  struct Case {
    const char* what;
    int start_year;        // 10 December, 09:00, of this year
    int later_day;         // of December 2024, 09:00
    int steady_days;       // passed on the steady clock in between
    std::set<std::string> kept;  // of the earlier files and the start's own
  } cases[] = {
      {"six days by both clocks", 2024, 16, 6, {}},
      {"six days ahead, one day passed", 2024, 16, 1,
       {"log-07-12-2024.log", "log-08-12-2024.log", "log-09-12-2024.log", "log-10-12-2024.log"}},
      {"a year behind at start, set right, one day passed", 2023, 16, 1,
       {"log-06-12-2024.log", "log-07-12-2024.log", "log-08-12-2024.log", "log-09-12-2024.log",
        "log-10-12-2023.log"}},
      {"a year behind at start, set right, six days passed", 2023, 16, 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const std::string& name : earlier) WriteFile(dir_ / name, "");
    for (const std::string& name : newest) WriteFile(dir_ / name, "");
    SetNow(c.start_year, 12, 10, 9, 0, 0);
    auto w = Create();
    ASSERT_TRUE(w);
    SetNow(2024, 12, c.later_day, 9, 0, 0);
    steady_ += std::chrono::hours(24 * c.steady_days);
    ASSERT_FALSE(w->Write("later\n").err);
    std::set<std::string> expected = c.kept;
    expected.insert(newest.begin(), newest.end());
    expected.insert(StrFormat("log-%02d-12-2024.log", c.later_day));
    EXPECT_EQ(Names(dir_), expected);
  }
}

TEST_F(RollingWriterTest, UnopenableFileFailsTheWriteAndIsRetried) {
  auto w = Create();
  ASSERT_TRUE(w);
  // The folder is replaced by a plain file, which fails even for root.
  fs::rename(dir_, root_ / "moved");
  WriteFile(dir_, "");
  SetNow(2024, 12, 11, 8, 0, 0);
  auto [n, err] = w->Write("lost\n");
  EXPECT_EQ(n, 0u);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to open log file: "));
  EXPECT_EQ(hooked_.size(), 1u);

  fs::remove(dir_);
  fs::rename(root_ / "moved", dir_);
  ASSERT_FALSE(w->Write("kept\n").err);
  EXPECT_EQ(testsupport::ReadAll(dir_ / "log-11-12-2024.log"), "kept\n");
  EXPECT_EQ(hooked_.size(), 2u);
}

TEST_F(RollingWriterTest, CreationFailsWhenTheFileCannotBeOpened) {
  auto [w, err] = CreateRollingWriter((root_ / "missing").string(),
                                      {WithClock([this] { return now_; })});
  EXPECT_FALSE(w);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to open log file: "));
}

// A FIFO at the day's file name would block every log line; a link would make
// the agent append to a file of someone else's choice.
TEST_F(RollingWriterTest, FifoOrLinkAtTheDaysFileIsRefused) {
  const fs::path file = dir_ / "log-10-12-2024.log";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto [w, err] = CreateRollingWriter(dir_.string(), {WithClock([this] { return now_; })});
  EXPECT_FALSE(w);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to open log file: "));

  fs::remove(file);
  const fs::path victim = root_ / "victim";
  WriteFile(victim, "");
  fs::create_symlink(victim, file);
  auto [w2, err2] = CreateRollingWriter(dir_.string(), {WithClock([this] { return now_; })});
  EXPECT_FALSE(w2);
  EXPECT_EQ(fs::file_size(victim), 0u);
}

// Permission failures need an unprivileged user; as root the scenario runs
// in a child process that gives up its privileges first.
void RunUnprivileged(const fs::path& owned, const std::function<void()>& scenario) {
  if (::geteuid() != 0) {
    scenario();
    return;
  }
  constexpr uid_t kNobody = 65534;
  for (const auto& e : fs::recursive_directory_iterator(owned)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(owned.c_str(), kNobody, kNobody), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(77);
    }
    scenario();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged scenario failed (see its output)";
}

TEST_F(RollingWriterTest, UnlistableFolderKeepsTheDayFileAndRetriesAtNextSwitch) {
  WriteFile(dir_ / "log-01-01-2020.log", "");
  // With today's and the ones the switches make, the newest five days.
  WriteFile(dir_ / "log-08-12-2024.log", "");
  WriteFile(dir_ / "log-09-12-2024.log", "");
  RunUnprivileged(root_, [&] {
    // Files can be created in the folder but it cannot be listed.
    ASSERT_EQ(::chmod(dir_.c_str(), 0300), 0);
    std::shared_ptr<RollingWriter> w;
    {
      StderrCapture err(root_ / "stderr-1");
      w = Create();
      ASSERT_TRUE(w);
      ASSERT_FALSE(w->Write("first\n").err);
      EXPECT_THAT(err.Text(), HasSubstr("failed to clean up old log files: "
                                        "failed to read log directory: "));
    }
    SetNow(2024, 12, 11, 9, 0, 0);
    {
      StderrCapture err(root_ / "stderr-2");
      ASSERT_FALSE(w->Write("second\n").err);
      EXPECT_THAT(err.Text(), HasSubstr("failed to read log directory: "));
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(testsupport::ReadAll(dir_ / "log-10-12-2024.log"), "first\n");
    EXPECT_EQ(testsupport::ReadAll(dir_ / "log-11-12-2024.log"), "second\n");
    EXPECT_TRUE(fs::exists(dir_ / "log-01-01-2020.log"));

    SetNow(2024, 12, 12, 9, 0, 0);
    {
      StderrCapture err(root_ / "stderr-3");
      ASSERT_FALSE(w->Write("third\n").err);
      EXPECT_THAT(err.Text(), IsEmpty());
    }
    EXPECT_FALSE(fs::exists(dir_ / "log-01-01-2020.log"));
    EXPECT_EQ(hooked_.size(), 3u);
  });
}

TEST_F(RollingWriterTest, UndeletableOldFileKeepsTheDayFileAndRetriesAtNextSwitch) {
  WriteFile(dir_ / "log-01-01-2020.log", "");
  WriteFile(dir_ / "log-02-01-2020.log", "");
  WriteFile(dir_ / "log-10-12-2024.log", "");
  WriteFile(dir_ / "log-11-12-2024.log", "");
  // The newest files are kept whatever their dates; with these the 2020
  // files are not among them.
  for (int day = 6; day <= 9; ++day) WriteFile(dir_ / StrFormat("log-%02d-12-2024.log", day), "");
  RunUnprivileged(root_, [&] {
    // The day files exist already; nothing in the folder can be removed.
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    std::shared_ptr<RollingWriter> w;
    {
      StderrCapture err(root_ / "stderr-1");
      w = Create();
      ASSERT_TRUE(w);
      ASSERT_FALSE(w->Write("first\n").err);
      std::string text = err.Text();
      EXPECT_THAT(text, HasSubstr("failed to clean up old log files: "
                                  "failed to remove old log file: "));
      // The clean-up stops at the first file it cannot delete.
      EXPECT_THAT(text, HasSubstr("log-01-01-2020.log"));
      EXPECT_THAT(text, ::testing::Not(HasSubstr("log-02-01-2020.log")));
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(testsupport::ReadAll(dir_ / "log-10-12-2024.log"), "first\n");
    EXPECT_TRUE(fs::exists(dir_ / "log-01-01-2020.log"));

    SetNow(2024, 12, 11, 9, 0, 0);
    {
      StderrCapture err(root_ / "stderr-2");
      ASSERT_FALSE(w->Write("second\n").err);
      EXPECT_THAT(err.Text(), IsEmpty());
    }
    EXPECT_EQ(testsupport::ReadAll(dir_ / "log-11-12-2024.log"), "second\n");
    EXPECT_FALSE(fs::exists(dir_ / "log-01-01-2020.log"));
    EXPECT_FALSE(fs::exists(dir_ / "log-02-01-2020.log"));
  });
}

TEST_F(RollingWriterTest, ConcurrentWritesKeepWholeLines) {
  auto w = Create();
  ASSERT_TRUE(w);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i) {
        (void)w->Write(std::string(50, static_cast<char>('a' + t)) + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(testsupport::ReadAll(dir_ / "log-10-12-2024.log"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_EQ(line, std::string(50, line[0]));
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace strova::sinkkit
