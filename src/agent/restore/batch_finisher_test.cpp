#include "agent/restore/batch_finisher.h"

#include <gtest/gtest.h>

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
  RestoreWriter writer_{*target_, roots_, false};
  RestoreTally tally_;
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
  BatchFinisher finisher(ctx_, writer_, *target_, tally_, /*purge=*/false, selection_targets_);
  EXPECT_FALSE(finisher.FinishBatch(batch_));
  EXPECT_EQ(tally_.stats().entries_incomplete, 2u);
  EXPECT_EQ(tally_.stats().metadata_failed, 0u);
}

TEST_F(BatchFinisherTest, StopsAtCancellation) {
  Add("missing-blocks", true, true, 10);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  BatchFinisher finisher(ctx, writer_, *target_, tally_, /*purge=*/false, selection_targets_);
  EXPECT_TRUE(Is(finisher.FinishBatch(batch_), kErrCanceled));
  EXPECT_EQ(tally_.stats().entries_incomplete, 0u);
}

}  // namespace
}  // namespace strova::tasks
