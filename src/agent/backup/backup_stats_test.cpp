#include "agent/backup/backup_stats.h"

#include <gtest/gtest.h>

#include "tree/sqlite_tree_data_provider.h"
#include "testsupport/temp_dir.h"

namespace strova::helpers {
namespace {

BackupStats Zero(const std::string& id) {
  BackupStats s;
  s.BackupID = id;
  return s;
}
BackupStats Totals(const std::string& id, uint64_t files, uint64_t bytes) {
  BackupStats s = Zero(id);
  s.TotalFiles = files;
  s.TotalBytes = bytes;
  return s;
}

class BackupStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [p, err] = tree::CreateSQLiteTreeDataProvider(tmp_.path() + "/");
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(p);
  }
  void TearDown() override { EXPECT_FALSE(db_->Close()); }

  BackupStats Stored() {
    auto [text, err] = db_->GetValue(kBackupStatsKey);
    EXPECT_FALSE(err) << err.Text();
    auto [s, perr] = DecodeBackupStats(text);
    EXPECT_FALSE(perr) << perr.Text();
    return s;
  }

  testsupport::TempDir tmp_{"stats"};
  std::unique_ptr<tree::VolumeIndexProvider> db_;
};

TEST(BackupStatsForm, StoredFormAndReading) {
  BackupStats s{"b<1>&", 1, 2, 3, 4, 5, 6, 7, "a\"b"};
  EXPECT_EQ(EncodeBackupStats(s),
            "{\"backup_id\":\"b\\u003c1\\u003e\\u0026\",\"elapsed_time\":1,\"total_files\":2,"
            "\"processed_files\":3,\"total_bytes\":4,\"processed_bytes\":5,\"sent_bytes\":6,"
            "\"error_count\":7,\"active_file\":\"a\\\"b\"}");
  EXPECT_EQ(DecodeBackupStats(EncodeBackupStats(s)).value, s);

  // Any letter case, any order, unknown members ignored, absent ones zero.
  auto [r, err] = DecodeBackupStats(
      "{\"Sent_Bytes\":9,\"other\":[1],\"BACKUP_ID\":\"x\",\"error_count\":null}");
  ASSERT_FALSE(err) << err.Text();
  BackupStats want;
  want.BackupID = "x";
  want.SentBytes = 9;
  EXPECT_EQ(r, want);

  for (const char* bad : {"not json", "[1]", "{\"total_files\":-1}", "{\"backup_id\":3}"}) {
    EXPECT_TRUE(DecodeBackupStats(bad).err) << bad;
  }
}

TEST_F(BackupStatsTest, AbsentOrOtherBackupReadsAsZeroRecord) {
  bool found = true;
  auto [s, err] = GetBackupStats("b1", *db_, &found);
  EXPECT_FALSE(err);
  EXPECT_FALSE(found);
  EXPECT_EQ(s, Zero("b1"));

  ASSERT_FALSE(SetBackupStats({"b0", 1, 2, 3, 4, 5, 6, 7, "f"}, *db_));
  found = true;
  s = GetBackupStats("b1", *db_, &found).value;
  EXPECT_FALSE(found);
  EXPECT_EQ(s, Zero("b1"));

  // The first resume of the new backup starts from zero.
  ResumeBackupStats(Totals("b1", 4, 40), *db_);
  EXPECT_EQ(Stored(), Totals("b1", 4, 40));
}

TEST_F(BackupStatsTest, ResumeContinuesTheEarlierAttempt) {
  ASSERT_FALSE(SetBackupStats({"b1", 30, 99, 10, 999, 1000, 600, 2, "x"}, *db_));
  ResumeBackupStats(Totals("b1", 5, 300), *db_);
  EXPECT_EQ(Stored(), (BackupStats{"b1", 30, 15, 10, 1300, 1000, 600, 2, "x"}));
}

TEST_F(BackupStatsTest, UpdateAddsABatchAndFoldsPendingErrors) {
  ASSERT_FALSE(SetBackupStats({"b1", 1, 20, 2, 2000, 100, 50, 1, "old"}, *db_));
  ErrorCounter errors;
  errors.Add(3);
  UpdateBackupStats({"b1", 2, 0, 1, 0, 10, 5, 0, ""}, *db_, &errors);
  EXPECT_EQ(Stored(), (BackupStats{"b1", 3, 20, 3, 2000, 110, 55, 4, ""}));
  EXPECT_EQ(errors.Pending(), 0u);

  errors.Add();
  FlushBackupErrors("b1", *db_, errors);
  EXPECT_EQ(Stored().ErrorCount, 5u);
  errors.Add(2);
  FlushBackupErrors("b1", *db_, errors);
  EXPECT_EQ(Stored().ErrorCount, 7u);
  EXPECT_EQ(errors.Pending(), 0u);
}

TEST_F(BackupStatsTest, CorruptRecordFailsReadsAndIsLeftAlone) {
  ASSERT_FALSE(db_->SetValue(kBackupStatsKey, "{broken"));
  auto [s, err] = GetBackupStats("b1", *db_);
  EXPECT_TRUE(err);
  EXPECT_EQ(s, Zero("b1"));

  ErrorCounter errors;
  errors.Add();
  ResumeBackupStats(Totals("b1", 1, 0), *db_);
  UpdateBackupStats(BackupStats{"b1", 0, 0, 1, 0, 0, 0, 0, ""}, *db_, &errors);
  FlushBackupErrors("b1", *db_, errors);
  EXPECT_EQ(db_->GetValue(kBackupStatsKey).value, "{broken");
  // Errors that could not be written stay pending instead of being lost.
  EXPECT_EQ(errors.Pending(), 1u);
}

}  // namespace
}  // namespace strova::helpers
