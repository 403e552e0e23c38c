/*
 * Exercises WholeFileWriters with the real file writer (WriteWholeFileTo) over a temporary folder:
 * jobs are built against an open descriptor of that folder, added, and their outcomes gathered
 * with Collect and matched back to jobs by syn. The cases cover more files than the threads queue
 * at once, truncation of a longer file already in place, which step a failure names, and Cancel
 * dropping jobs still held back from the threads.
 */
#include "agent/restore/whole_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "agent/restore/file_writer.h"
#include "testsupport/fakes/failing_restore_target.h"
#include "testsupport/temp_dir.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;
using ::testing::HasSubstr;

// Reads the whole file as bytes, so contents are compared exactly, length included.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WholeFilesTest : public ::testing::Test {
 protected:
  // A failed open is recorded by EXPECT_GE, but the descriptor is still wrapped and returned; the
  // shared_ptr lets every job of a test hold the same folder.
  std::shared_ptr<const pfs::UniqueFd> OpenFolder() {
    int fd = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return std::make_shared<const pfs::UniqueFd>(fd);
  }

  // Names the file f<syn> inside the temp folder and sets times in nanoseconds; the mtime
  // 1300000000000000000 reads back as st_mtim.tv_sec 1300000000, which the tests use to tell
  // whether metadata went on.
  WholeFileJob Job(size_t syn, const std::shared_ptr<const pfs::UniqueFd>& folder, const std::string& data) {
    WholeFileJob job;
    job.syn = syn;
    job.folder = folder;
    job.name = "f" + std::to_string(syn);
    job.display = tmp_ / job.name;
    job.data = data;
    job.metadata.ModTime = 1300000000000000000LL;
    job.metadata.AccessTime = 1200000000000000000LL;
    return job;
  }

  testsupport::TempDir tmp_{"strova-whole-files"};
  testsupport::FailingRestoreTarget target_;
};

// More files than the threads take at once, through a folder nobody but the
// jobs holds any more: each is written whole, with its times, and its
// outcome names the file written.
TEST_F(WholeFilesTest, WritesEveryFileWholeThroughTheFolderItHolds) {
  WholeFileWriters writers(2, WriteWholeFileTo(target_));
  auto folder = OpenFolder();
  constexpr size_t kFiles = 100;
  std::vector<WholeFileJob> jobs;
  // 100 files exceed what two threads queue (2 × 16 = 32), so the Flush inside Add must wait for
  // room; file i holds 100 + i copies of the letter 'a' + i % 26, so syn 27 is 127 'b's.
  for (size_t i = 0; i < kFiles; ++i) jobs.push_back(Job(i, folder, std::string(100 + i, static_cast<char>('a' + i % 26))));
  // Drops the test's reference so the folder stays open only through the jobs.
  folder.reset();
  for (WholeFileJob& job : jobs) writers.Add(std::move(job));
  std::map<size_t, WholeFileDone> by_syn;
  for (WholeFileDone& d : writers.Collect()) by_syn.emplace(d.syn, std::move(d));
  ASSERT_EQ(by_syn.size(), kFiles);
  for (const auto& [syn, d] : by_syn) {
    SCOPED_TRACE(syn);
    EXPECT_FALSE(d.failed);
    EXPECT_FALSE(d.metadata_err) << d.metadata_err.Text();
    EXPECT_EQ(d.bytes, 100 + syn);
    const std::string path = tmp_ / ("f" + std::to_string(syn));
    EXPECT_EQ(Read(path), std::string(100 + syn, static_cast<char>('a' + syn % 26)));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(d.written);
    EXPECT_EQ(d.written->ino, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  }
  // Collect hands the outcomes over with std::exchange, so a second call has nothing left.
  EXPECT_TRUE(writers.Collect().empty());
}

// A longer file in the target's place is cut to the data.
TEST_F(WholeFilesTest, ALongerFileInPlaceEndsWithTheData) {
  // 5000 bytes before and five after: only truncation to the data gives exactly "short".
  std::ofstream(tmp_ / "f0") << std::string(5000, 'x');
  ASSERT_EQ(::chmod((tmp_ / "f0").c_str(), 0600), 0);
  WholeFileWriters writers(1, WriteWholeFileTo(target_));
  writers.Add(Job(0, OpenFolder(), "short"));
  auto done = writers.Collect();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].failed);
  EXPECT_EQ(Read(tmp_ / "f0"), "short");
}

// A failed open names no file written; a failed write names the file it
// went into. Neither puts metadata on.
TEST_F(WholeFilesTest, FailuresSayWhichStepFailed) {
  struct Case {
    const char* name;
    bool fail_open;
    const char* message;
    bool written;
  } cases[] = {
      {"open", true, "Failed to open file for restore", false},
      {"write", false, "Failed to write to file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FailingRestoreTarget target(c.fail_open ? UINT64_MAX : 1);
    if (c.fail_open) target.FailOpens(EACCES);
    WholeFileWriters writers(1, WriteWholeFileTo(target));
    const std::string name = std::string("g-") + c.name;
    WholeFileJob job = Job(0, OpenFolder(), "data");
    job.name = name;
    job.display = tmp_ / name;
    writers.Add(std::move(job));
    auto done = writers.Collect();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].failed.kind, Failure::kWrite);
    EXPECT_STREQ(done[0].failed.message, c.message);
    EXPECT_TRUE(done[0].failed.cause);
    EXPECT_EQ(done[0].written.has_value(), c.written);
    EXPECT_EQ(done[0].bytes, 0u);
    struct stat st {};
    if (c.written) {
      ASSERT_EQ(::lstat((tmp_ / name).c_str(), &st), 0);
      // Still the restore's own: no metadata went on.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_NE(st.st_mtim.tv_sec, 1300000000);
    }
  }
}

// A cancel leaves what was not started and hands nothing over; the
// writers stay usable.
TEST_F(WholeFilesTest, CancelLeavesWhatWasNotStarted) {
  WholeFileWriters writers(1, WriteWholeFileTo(target_));
  auto folder = OpenFolder();
  // Ten jobs stay below the hand-over count of 16, so Add keeps them all in added_ and Cancel
  // clears them before any reaches a thread; nothing is written or reported.
  for (size_t i = 0; i < 10; ++i) writers.Add(Job(i, folder, "x"));
  writers.Cancel();
  EXPECT_TRUE(writers.Collect().empty());
  // The same writers and folder still take a new job after the cancel.
  writers.Add(Job(20, folder, "y"));
  auto done = writers.Collect();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].syn, 20u);
  EXPECT_EQ(Read(tmp_ / "f20"), "y");
}

}  // namespace
}  // namespace strova::tasks
