#include "agent/restore/batch_finisher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "log/log.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace strova::tasks {
namespace {

class BatchFinisherTest : public ::testing::Test {
 protected:
  // An entry of the batch, checked, at `name` in the temporary folder.
  void Add(const std::string& name, bool ok, bool plain_file, uint64_t size) {
    datatransport::File f;
    f.set_path(tmp_.path());
    f.set_name(name);
    f.set_size(size);
    RestoreEntry e;
    e.ok = ok;
    e.plain_file = plain_file;
    e.size = size;
    e.root = tmp_.path();
    e.name = name;
    e.target = tmp_.path() + "/" + name;
    batch_.files.push_back(f);
    batch_.entries.push_back(e);
    batch_.progress.emplace_back();
  }

  testsupport::TempDir tmp_{"strova-finisher"};
  Ctx ctx_ = Background();
  std::shared_ptr<platform::fs::RestoreTarget> target_ = platform::fs::DefaultRestoreTarget();
  RootFolders roots_;
  RestoreWriter writer_{roots_, false};
  RestoreTally tally_;
  LocalCopy local_{roots_, /*in_place=*/true, tally_};
  status::implStatusNotifier notifier_;
  FileWriter files_{FileWriterParts{*target_, writer_, local_, tally_, notifier_, [] { return Clock::now(); }}, 1};
  std::vector<std::string> selection_targets_;
  Batch batch_;
};

// A file whose blocks did not all come is named incomplete, and so is one
// with a block that failed its digest; entries refused by the checks and
// those a backup holds no data of are left alone.
TEST_F(BatchFinisherTest, NamesEveryFileThatDidNotComeBackWhole) {
  Add("missing-blocks", true, true, 10);
  Add("failed-digest", true, true, 10);
  Add("refused", false, true, 10);
  Add("fifo", true, false, 0);
  batch_.progress[1].failed = true;
  batch_.progress[1].blocks.Add(0);
  BatchFinisher finisher(ctx_, writer_, files_, *target_, tally_, /*purge=*/false, selection_targets_);
  EXPECT_FALSE(finisher.FinishBatch(batch_));
  EXPECT_EQ(tally_.stats().entries_incomplete, 2u);
  EXPECT_EQ(tally_.stats().metadata_failed, 0u);
}

TEST_F(BatchFinisherTest, StopsAtCancellation) {
  Add("missing-blocks", true, true, 10);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  BatchFinisher finisher(ctx, writer_, files_, *target_, tally_, /*purge=*/false, selection_targets_);
  EXPECT_TRUE(Is(finisher.FinishBatch(batch_), kErrCanceled));
  EXPECT_EQ(tally_.stats().entries_incomplete, 0u);
}

// Folders shut while the restore wrote below them get the mode they were
// found with back, also under a cancelled context; one no longer at its
// place is named in a warning and left as it is.
TEST_F(BatchFinisherTest, GivesNarrowedFoldersBackUnderACancelledContext) {
  namespace stdfs = std::filesystem;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  BatchFinisher finisher(ctx, writer_, files_, *target_, tally_, /*purge=*/false, selection_targets_);
  for (const char* name : {"kept", "moved"}) {
    const std::string path = tmp_.path() + "/" + name;
    ASSERT_TRUE(stdfs::create_directory(path));
    ASSERT_EQ(::chmod(path.c_str(), 02755), 0);
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    auto [id, err] = platform::fs::IdentityOf(fd, path);
    ::close(fd);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    Add(name, true, false, 0);
    batch_.entries.back().is_dir = true;
    finisher.Narrowed(batch_.entries.back(), MadeFolder{id, true});
  }
  ASSERT_EQ(::rename((tmp_.path() + "/moved").c_str(), (tmp_.path() + "/aside").c_str()), 0);
  testsupport::LogCapture logs(log::LevelWarning);
  finisher.GiveBackFolders();
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() + "/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  ASSERT_EQ(::stat((tmp_.path() + "/aside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> named;
  for (const auto& rec : logs.Records()) {
    if (rec.msg == "Failed to give a narrowed folder back its mode") named.push_back(rec.Value("path"));
  }
  EXPECT_EQ(named, std::vector<std::string>{tmp_.path() + "/moved"});
}

}  // namespace
}  // namespace strova::tasks
