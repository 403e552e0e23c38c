/*
 * Tests ProgressReport against a test peer that records control calls, and a recording notifier.
 * Statistics are written to the volume tree between calls to Report. The tests check the states,
 * percentages and speeds it produces, the request fields sent, cancellation on the paused code,
 * and that ProgressTicker's Close ends a report waiting on the service.
 */
#include "agent/backup/progress_report.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/rpc/service_connector.h"
#include "controlrpc/control.h"
#include "security/rsa_key.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/temp_dir.h"

namespace strova::tasks {
namespace {

using testsupport::TestPeer;

constexpr const char* kUpdateBackup = "/controlrpc.Control/UpdateBackup";

// Records every progress, speed and state value in call order. The mutex is there because
// ProgressTicker calls the report on its own thread.
class RecordingNotifier : public status::StatusNotifier {
 public:
  bool IsBackupNow() override { return false; }
  void SetAgentID(std::string) override {}
  void SetError(status::State, std::string) override {}
  void SetLastBackup(Time) override {}
  void SetProgress(float p) override {
    std::lock_guard l(mu);
    progress.push_back(p);
  }
  void SetSpeed(uint64_t s) override {
    std::lock_guard l(mu);
    speeds.push_back(s);
  }
  void SetState(status::State s) override {
    std::lock_guard l(mu);
    states.push_back(s);
  }
  void SetTenantID(std::string) override {}

  std::mutex mu;
  std::vector<float> progress;
  std::vector<uint64_t> speeds;
  std::vector<status::State> states;
};

// The fixture opens its own handle on the same mountpoint that the report reopens through
// open_tree, so values written by Store are what Report reads.
class ProgressReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartPeer(peer_));
    connector_ = testsupport::AgentConnector();
    connector_->SetAssetID("asset-1");
    auto [client, cerr] = connector_->CreateCommanderClient(peer_->Address());
    ASSERT_FALSE(cerr) << cerr.Text();
    commander_ = std::move(client);

    auto [db, derr] = DefaultTreeOpener()(mount_);
    ASSERT_FALSE(derr) << derr.Text();
    db_ = std::move(db);
  }
  void TearDown() override {
    EXPECT_FALSE(db_->Close());
    EXPECT_FALSE(commander_->Close());
  }

  // The fixed agent time lets the sent agent_time be checked exactly. backup_cancel only sets a
  // flag, so tests can see whether cancellation was asked for.
  ProgressReportParams Params() {
    ProgressReportParams p;
    p.Volume.Mountpoint = mount_;
    p.Volume.GUID = "vol-1";
    p.BackupID = "b1";
    p.volume_count = 3;
    p.volume_index = 1;
    p.notifier = &notifier_;
    p.Commander = commander_.get();
    p.backup_cancel = [this] { cancelled_ = true; };
    p.open_tree = DefaultTreeOpener();
    p.errors = &errors_;
    p.now = [] { return Time::Unix(1700000000, 5); };
    return p;
  }
  // The other fields are what later checks expect: 7 changed files, 40 bytes sent, one stored
  // error, current file a.txt.
  void Store(uint64_t total_bytes, uint64_t processed) {
    ASSERT_FALSE(helpers::SetBackupStats({"b1", 1, 7, 2, total_bytes, processed, 40, 1, "a.txt"}, *db_));
  }
  controlrpc::UpdateBackupRequest Sent(size_t i) {
    auto calls = peer_->Calls(kUpdateBackup);
    // Checked before at() so that a missing call shows up as a failed expectation rather than an
    // exception.
    EXPECT_GT(calls.size(), i);
    return calls.at(i).Request<controlrpc::UpdateBackupRequest>();
  }

  testsupport::TempDir tmp_{"progress"};
  const std::string mount_ = tmp_.path() + "/";
  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<helpers::grpcServiceClientCreator> connector_;
  std::unique_ptr<helpers::CommanderClient> commander_;
  std::unique_ptr<tree::VolumeIndexProvider> db_;
  RecordingNotifier notifier_;
  helpers::ErrorCounter errors_;
  std::atomic<bool> cancelled_{false};
};

TEST_F(ProgressReportTest, ScanningThenProgressThenSpeed) {
  ProgressReport report(Params());
  // Two pending errors on top of the stored one make the sent error count 3.
  errors_.Add(2);
  Store(1000, 0);
  report.Report(Background());  // during the comparison
  report.SetChangeCount(5);
  Store(1000, 250);
  report.Report(Background());  // first report with changes: progress, no speed
  // 420 more bytes over the default 60-second interval is 7 bytes per second.
  Store(1000, 250 + 60 * 7);
  report.Report(Background());  // speed over the period

  EXPECT_EQ(notifier_.states,
            (std::vector<status::State>{status::Scanning, status::BackingUp, status::BackingUp}));
  // 250/1000 and 670/1000 of 100 percent; the scanning report adds no entry.
  EXPECT_EQ(notifier_.progress, (std::vector<float>{25.0f, 67.0f}));
  EXPECT_EQ(notifier_.speeds, (std::vector<uint64_t>{7}));

  controlrpc::UpdateBackupRequest first = Sent(0);
  EXPECT_EQ(first.backup_id(), "b1");
  EXPECT_EQ(first.volume_count(), 3);
  EXPECT_EQ(first.volume_id(), 1);
  EXPECT_EQ(first.volume_name(), mount_);
  EXPECT_EQ(first.total_size(), 1000);
  EXPECT_EQ(first.changed_files(), 7);
  EXPECT_EQ(first.sent_size(), 40);
  EXPECT_EQ(first.current_file(), "a.txt");
  EXPECT_EQ(first.error_count(), 3);  // stored 1 + 2 not yet folded in
  EXPECT_EQ(first.agent_time().seconds(), 1700000000);
  EXPECT_EQ(first.current_speed(), 0);
  // The first report after scanning only records the baseline, so its request carries speed 0.
  EXPECT_EQ(Sent(1).current_speed(), 0);
  EXPECT_EQ(Sent(2).current_speed(), 7);
  EXPECT_FALSE(cancelled_);
}

TEST_F(ProgressReportTest, NoTotalShowsNoProgress) {
  ProgressReport report(Params());
  report.SetChangeCount(2);
  // Processed bytes stay 0, so no baseline is taken and no speed is shown either.
  Store(0, 0);
  report.Report(Background());
  EXPECT_TRUE(notifier_.progress.empty());
  EXPECT_TRUE(notifier_.speeds.empty());
}

TEST_F(ProgressReportTest, OnlyPausedCodeCancelsTheBackup) {
  struct Case {
    int code;
    bool cancels;
  } cases[] = {{controlrpc::CodePaused, true}, {static_cast<int>(grpc::StatusCode::UNAVAILABLE), false}};
  for (const Case& c : cases) {
    cancelled_ = false;
    // A fresh report per case; the peer answers UpdateBackup with the case's error code.
    peer_->FailWith(kUpdateBackup, testsupport::StatusWithCode(c.code, "no"));
    ProgressReport report(Params());
    report.Report(Background());
    EXPECT_EQ(cancelled_, c.cancels) << c.code;
  }
}

TEST_F(ProgressReportTest, UnreadableRecordReportsZeros) {
  // A stored record that cannot be parsed still lets the report be sent, with zero totals.
  ASSERT_FALSE(db_->SetValue(helpers::kBackupStatsKey, "{broken"));
  ProgressReport report(Params());
  report.Report(Background());
  EXPECT_EQ(Sent(0).total_size(), 0);
}

TEST_F(ProgressReportTest, CloseEndsAReportWaitingForTheService) {
  // The service never answers within the test's time: only cancellation
  // can end the call.
  peer_->Delay(kUpdateBackup, std::chrono::hours(1));
  ProgressReport report(Params());
  std::atomic<int> runs{0};
  auto [ctx, cancel] = WithCancel(Background());
  ProgressTicker ticker(ctx, std::chrono::milliseconds(1), [&](const Ctx& c) {
    runs++;
    report.Report(c);
  });
  while (peer_->Calls(kUpdateBackup).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ticker.Close();
  int after = runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // No report ran after Close returned.
  EXPECT_EQ(runs.load(), after);
  // Close cancels a context derived from the one passed in, not the one passed in itself.
  EXPECT_FALSE(ctx->Done());  // only the report's own context ended
  // Releases the test's own context.
  cancel();
}

}  // namespace
}  // namespace strova::tasks
