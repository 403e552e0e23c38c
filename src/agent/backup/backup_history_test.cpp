/*
 * Tests the file-backed backup history against a test environment with two volumes and a clock
 * fixed at 2024-01-15 10:00:00 UTC. Per-volume statistics are written straight into each volume's
 * tree database, which Append reads back to pick an entry's status. Sent starts a test peer and
 * returns the history the control service received. The cases cover the saved file's exact text
 * and mode, pruning by age, the handling of empty and undecodable files, status derivation, send
 * failures and the JSON time format.
 */
#include "agent/backup/backup_history.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/backup/backup_stats.h"
#include "controldb/jsonfields/backup_status.h"
#include "testsupport/env/test_env.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"

namespace strova::tasks {
namespace {

using testsupport::ReadAll;
using testsupport::TestPeer;
using testsupport::WriteFile;
// The full method name under which the peer records history uploads; Sent and
// SendFailuresNameTheirStep look the calls up by it.
constexpr char kUpdateHistory[] = "/controlrpc.Control/UpdateBackupHistory";

// Entries built from these UTC times are written with "Z" and no offset, as
// FirstBackupWithoutErrors expects.
Time UTC(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns, true);
}

class BackupHistoryTest : public ::testing::Test {
 protected:
  // The fixed time is both the base of the seven-day cutoff and the time that corrupt copies are
  // named after ("20240115T100000Z").
  void SetUp() override {
    vol1_ = env_.AddVolume("guid-1");
    vol2_ = env_.AddVolume("guid-2");
    env_.SetNow(UTC(2024, 1, 15, 10, 0, 0));
  }

  std::string File() const { return dir_ / "backup-stats.json"; }

  // A load failure fails the test without stopping it, so the returned pointer may be null.
  std::unique_ptr<BackupHistoryProvider> Provider() {
    auto [p, err] = GetBackupHistoryProvider(dir_.path(), env_.env());
    EXPECT_FALSE(err) << err.Text();
    return std::move(p);
  }

  // Stores one statistics record, with only its backup ID and error count set, in the volume's
  // tree database, where Append finds it through GetBackupStats.
  void SetErrors(const std::string& mountpoint, const std::string& backupID, uint64_t errors) {
    auto [db, err] = env_.env().open_tree_database(mountpoint, {});
    ASSERT_FALSE(err) << err.Text();
    helpers::BackupStats stats;
    stats.BackupID = backupID;
    stats.ErrorCount = errors;
    ASSERT_FALSE(helpers::SetBackupStats(stats, *db));
    EXPECT_FALSE(db->Close());
  }

  // The history the control service receives.
  std::string Sent(BackupHistoryProvider& p) {
    // Returns "" when the peer cannot start or recorded no upload, so the caller's comparison
    // fails visibly; it also checks for exactly one upload carrying a non-empty "id" metadata
    // entry.
    std::unique_ptr<TestPeer> peer;
    testsupport::StartPeer(peer);
    if (!peer) return "";
    auto connector = testsupport::AgentConnector();
    connector->SetAssetID("asset-1");
    Error serr = p.Send(Background(), peer->Address(), *connector);
    EXPECT_FALSE(serr) << serr.Text();
    auto calls = peer->Calls(kUpdateHistory);
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return "";
    EXPECT_FALSE(calls[0].Metadata("id").empty());
    return calls[0].Request<controlrpc::UpdateBackupHistoryRequest>().history();
  }

  testsupport::TestEnv env_;
  testsupport::TempDir dir_{"strova-data"};
  std::string vol1_, vol2_;
};

// With zero errors the status is "completed". The file is pretty-printed with a two-space indent
// and mode 0600, and 123456700 ns is written as ".1234567" with its trailing zeros dropped; the
// upload uses the compact form.
TEST_F(BackupHistoryTest, FirstBackupWithoutErrors) {
  SetErrors(vol1_, "backup-1", 0);
  auto p = Provider();
  ASSERT_FALSE(p->Append("backup-1", UTC(2024, 1, 15, 9, 59, 30, 123456700)));
  EXPECT_EQ(ReadAll(File()),
            "{\n"
            "  \"backups\": [\n"
            "    {\n"
            "      \"id\": \"backup-1\",\n"
            "      \"finished_at\": \"2024-01-15T09:59:30.1234567Z\",\n"
            "      \"status\": \"completed\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(std::filesystem::status(File()).permissions(),
            std::filesystem::perms(0600));
  EXPECT_EQ(Sent(*p),
            R"({"backups":[{"id":"backup-1","finished_at":"2024-01-15T09:59:30.1234567Z",)"
            R"("status":"completed"}]})");
}

// Only statistics filed under the appended backup's ID count: 3 errors under "backup-old" leave
// "backup-2" completed. Across cases the file keeps exactly one entry, because each Append
// replaces the "backup-2" entry already listed.
TEST_F(BackupHistoryTest, AnErrorOnOneVolumeMarksTheBackup) {
  struct Case {
    const char* name;
    uint64_t vol1_errors;
    const char* vol1_backup;
    const char* want;
  } cases[] = {
      {"error on this backup", 1, "backup-2", "completed_with_errors"},
      {"error on another backup", 3, "backup-old", "completed"},
      {"no errors", 0, "backup-2", "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetErrors(vol1_, c.vol1_backup, c.vol1_errors);
    SetErrors(vol2_, "backup-2", 0);
    auto p = Provider();
    ASSERT_FALSE(p->Append("backup-2", env_.env().now()));
    auto [doc, err] = jsonfields::DecodeStatuses(ReadAll(File()));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(doc.Data.size(), 1u);
    EXPECT_EQ(doc.Data[0].Status, c.want);
  }
}

// Re-appending "a" after errors appear on the second volume keeps it first, ahead of "b", with its
// new time and status.
TEST_F(BackupHistoryTest, AppendReplacesTheSameBackupInPlace) {
  auto p = Provider();
  ASSERT_FALSE(p->Append("a", UTC(2024, 1, 14, 1, 0, 0)));
  ASSERT_FALSE(p->Append("b", UTC(2024, 1, 14, 2, 0, 0)));
  SetErrors(vol2_, "a", 2);
  ASSERT_FALSE(p->Append("a", UTC(2024, 1, 15, 3, 0, 0)));
  EXPECT_EQ(Sent(*p),
            R"({"backups":[{"id":"a","finished_at":"2024-01-15T03:00:00Z","status":"completed_with_errors"},)"
            R"({"id":"b","finished_at":"2024-01-14T02:00:00Z","status":"completed"}]})");
}

// Measured from 2024-01-15 10:00Z, "seven-days" is exactly seven days old and is dropped because
// the cutoff is strict. "almost" is 6 days 23 hours old and stays, its "+00:00" re-encoded as "Z".
// "zoned" keeps its +02:30 offset, and "future" stays because its age is negative. The unknown
// keys "extra" and "other" are gone after re-encoding.
TEST_F(BackupHistoryTest, ReadingDropsEntriesOfSevenDaysAndMore) {
  WriteFile(File(), R"({"backups":[
      {"id":"seven-days","finished_at":"2024-01-08T10:00:00Z","status":"completed"},
      {"id":"almost","finished_at":"2024-01-08T11:00:00+00:00","status":"completed"},
      {"id":"zoned","finished_at":"2024-01-15T12:30:00.5+02:30","status":"completed"},
      {"id":"future","finished_at":"2030-01-01T00:00:00Z","status":"completed_with_errors","extra":1}
    ],"other":true})");
  auto p = Provider();
  EXPECT_EQ(Sent(*p),
            R"({"backups":[{"id":"almost","finished_at":"2024-01-08T11:00:00Z","status":"completed"},)"
            R"({"id":"zoned","finished_at":"2024-01-15T12:30:00.5+02:30","status":"completed"},)"
            R"({"id":"future","finished_at":"2030-01-01T00:00:00Z","status":"completed_with_errors"}]})");
}

// These decode to an empty list rather than counting as corrupt, so nothing is moved aside, and
// all of them are sent as an empty "backups" array.
TEST_F(BackupHistoryTest, EmptyDocumentsAreEmptyHistories) {
  for (const char* text : {R"({})", R"({"backups":null})", "null", R"({"BACKUPS":[]})"}) {
    SCOPED_TRACE(text);
    WriteFile(File(), text);
    auto p = Provider();
    EXPECT_EQ(Sent(*p), R"({"backups":[]})");
  }
}

// Each text fails to decode: an empty file, a truncated one, a top-level array, an object in place
// of the list, and an unparsable time. The earlier copy is removed first so that every round gets
// the unnumbered name. The warning must be the only log record, and the next Append starts a new
// file holding just "next".
TEST_F(BackupHistoryTest, CorruptFileIsMovedAsideAndHistoryStartsEmpty) {
  for (const char* text : {"", "{\"backups\":[", "[1,2]", R"({"backups":{"id":"x"}})",
                           R"({"backups":[{"finished_at":"yesterday"}]})"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(File() + ".corrupt-20240115T100000Z");
    WriteFile(File(), text);
    testsupport::LogCapture logs;
    auto [p, err] = GetBackupHistoryProvider(dir_.path(), env_.env());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadAll(File() + ".corrupt-20240115T100000Z"), text);
    EXPECT_FALSE(std::filesystem::exists(File()));
    auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].msg, "Backup history could not be read, starting an empty one");
    ASSERT_FALSE(p->Append("next", env_.env().now()));
    auto [doc, derr] = jsonfields::DecodeStatuses(ReadAll(File()));
    ASSERT_FALSE(derr);
    ASSERT_EQ(doc.Data.size(), 1u);
    EXPECT_EQ(doc.Data[0].BackupID, "next");
  }
}

// The first two rounds share one clock second, so the rename meets EEXIST and the second copy gets
// "-1". The third round comes 24 hours later and gets a new unnumbered name.
TEST_F(BackupHistoryTest, EachCorruptionKeepsItsOwnMovedAsideCopy) {
  // Two in the same second, then one a day later: none replaces another.
  const std::vector<std::pair<std::string, std::string>> rounds = {
      {"first", ".corrupt-20240115T100000Z"},
      {"second", ".corrupt-20240115T100000Z-1"},
      {"third", ".corrupt-20240116T100000Z"},
  };
  for (size_t i = 0; i < rounds.size(); ++i) {
    if (i == 2) env_.Advance(std::chrono::hours(24));
    WriteFile(File(), rounds[i].first);
    auto [p, err] = GetBackupHistoryProvider(dir_.path(), env_.env());
    ASSERT_FALSE(err) << err.Text();
  }
  for (const auto& [text, suffix] : rounds) EXPECT_EQ(ReadAll(File() + suffix), text) << suffix;
}

// The backup leaves out a volume whose tree database cannot be opened and
// counts it as an error; the history agrees instead of failing.
TEST_F(BackupHistoryTest, VolumeWhoseDatabaseCannotBeOpenedMakesTheEntryCompletedWithErrors) {
  // The second volume's database folder is replaced by a link to another directory. Opening fails,
  // the entry becomes "completed_with_errors", and the link's target stays empty.
  SetErrors(vol1_, "backup-1", 0);
  testsupport::TempDir elsewhere{"strova-elsewhere"};
  std::filesystem::create_directory_symlink(elsewhere.path(), vol2_ + ".strova");
  auto p = Provider();
  ASSERT_FALSE(p->Append("backup-1", env_.env().now()));
  auto [doc, derr] = jsonfields::DecodeStatuses(ReadAll(File()));
  ASSERT_FALSE(derr);
  ASSERT_EQ(doc.Data.size(), 1u);
  EXPECT_EQ(doc.Data[0].Status, "completed_with_errors");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// A directory at the file's path gives a read error other than not-found, so creation fails
// instead of starting empty or moving the path aside.
TEST_F(BackupHistoryTest, UnreadableFileFails) {
  std::filesystem::create_directory(File());  // not a regular file
  EXPECT_TRUE(GetBackupHistoryProvider(dir_.path(), env_.env()).err);
}

// The listing fails before anything is written, so the file keeps its earlier text and the error
// carries Append's prefix.
TEST_F(BackupHistoryTest, FailedVolumeListingLeavesTheFileAlone) {
  WriteFile(File(), R"({"backups":[]})");
  auto p = Provider();
  env_.FailVolumeListing(Error::New("mount table unreadable"));
  Error err = p->Append("x", env_.env().now());
  EXPECT_EQ(err.Text(), "failed to get volume information - mount table unreadable");
  EXPECT_EQ(ReadAll(File()), R"({"backups":[]})");
}

// The second Delete finds no file and still reports no error.
TEST_F(BackupHistoryTest, DeleteRemovesTheFileAndToleratesItsAbsence) {
  auto p = Provider();
  ASSERT_FALSE(p->Append("x", env_.env().now()));
  ASSERT_TRUE(std::filesystem::exists(File()));
  EXPECT_FALSE(p->Delete());
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_FALSE(p->Delete());
}

// In each case one call fails with code 1001. The error must start with that step's prefix and
// keep 1001 through the wrapping, as callers read the code.
TEST_F(BackupHistoryTest, SendFailuresNameTheirStep) {
  std::unique_ptr<TestPeer> peer;
  ASSERT_NO_FATAL_FAILURE(testsupport::StartPeer(peer));
  auto connector = testsupport::AgentConnector();
  connector->SetAssetID("asset-1");
  auto p = Provider();
  struct Case {
    const char* failing;
    const char* want;
  } cases[] = {
      {"/authrpc.Auth/Authorize", "failed to authorize commander client - "},
      {kUpdateHistory, "failed to send commander update backup history - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    peer->Reset();
    peer->FailWith(c.failing, testsupport::StatusWithCode(1001, "not now"));
    Error err = p->Send(Background(), peer->Address(), *connector);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    EXPECT_EQ(CodeOf(err), 1001);
  }
}

// The offset is in seconds and shifts the printed clock time: 13:03:07 UTC at 3600 prints
// 14:03:07+01:00, and at -12600 it prints 09:33:07-03:30. One nanosecond needs all nine fraction
// digits, and each string parses back to the same instant and offset.
TEST(BackupStatusJson, TimesAndEscapes) {
  struct Case {
    Time t;
    int32_t offset;
    const char* want;
  } cases[] = {
      {UTC(2024, 12, 10, 13, 3, 7, 123456700), 3600, "2024-12-10T14:03:07.1234567+01:00"},
      {UTC(2024, 12, 10, 13, 3, 7), 0, "2024-12-10T13:03:07Z"},
      {UTC(2024, 12, 10, 13, 3, 7, 500000000), -12600, "2024-12-10T09:33:07.5-03:30"},
      {UTC(2024, 12, 10, 13, 3, 7, 1), 0, "2024-12-10T13:03:07.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonfields::FormatTimeWithOffset(c.t, c.offset), c.want);
    auto [parsed, err] = jsonfields::ParseRFC3339(c.want);
    ASSERT_FALSE(err) << c.want;
    EXPECT_EQ(parsed.first, c.t) << c.want;
    EXPECT_EQ(parsed.second, c.offset) << c.want;
  }
  // Rejected: a missing time, a missing zone, a space separator, month 13, an empty fraction and
  // trailing characters.
  for (const char* bad : {"2024-12-10", "2024-12-10T13:03:07", "2024-12-10 13:03:07Z",
                          "2024-13-10T13:03:07Z", "2024-12-10T13:03:07.Z", "2024-12-10T13:03:07Zx"}) {
    EXPECT_TRUE(jsonfields::ParseRFC3339(bad).err) << bad;
  }
  jsonfields::Statuses doc;
  doc.Data.push_back({"<a&b>", UTC(2024, 1, 1, 0, 0, 0), 0, "completed"});
  EXPECT_EQ(jsonfields::EncodeStatuses(doc, false),
            R"({"backups":[{"id":"\u003ca\u0026b\u003e","finished_at":"2024-01-01T00:00:00Z","status":"completed"}]})");
  EXPECT_EQ(jsonfields::EncodeStatuses({}, true), "{\n  \"backups\": []\n}");
}

}  // namespace
}  // namespace strova::tasks
