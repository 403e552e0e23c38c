// The whole road of a backup against the test peer's storage model, on
// temporary folders injected as volumes: approval, registration, the
// stages' batches and their interruptions, the set-aside tree databases,
// the completions. What each volume's backup does on its own is tested in
// volume_backup_test.cpp.
#include "agent/backup/backup.h"

#include "controlrpc/control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "testsupport/backup_fixture.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/peer/storage_model.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"
#include "testsupport/agent_process.h"
#include "platform/boot.h"
#include "sinkkit/context_wait.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tasks {
namespace {

namespace fs = std::filesystem;
using testsupport::RandomBytes;
using testsupport::ReadAll;
using testsupport::WriteFile;

constexpr int64_t kB = tree::NODE_BLOCK_SIZE;
constexpr const char* kSendFiles = "/datatransport.DataStorage/SendFiles";
constexpr const char* kUpdateVolumeHash = "/datatransport.DataStorage/UpdateVolumeHash";
constexpr const char* kGetBackupToken = "/controlrpc.Control/GetBackupToken";

// How a backup ends after a batch was acknowledged: cancelled, its stages
// winding down as they do; or killed, with the tree database as its last
// committed transaction left it and nothing written after.
enum class StopKind { kCancel, kKill };

class BackupTest : public testsupport::BackupFixture {
 protected:
  // The storage service applies every send request, and at the first that
  // names the file `name` stops the agent as `kind` says (`cancel` is the
  // attempt's) and sets `stopped`; that request's receipt never comes, as
  // the agent is gone before it would.
  void StopBeforeReceiptOf(const std::string& name, StopKind kind, CancelFunc cancel, std::atomic<bool>& stopped) {
    peer_->OnBidi<datatransport::SendFilesRequest, datatransport::SendFilesReply>(
        kSendFiles, [this, name, kind, cancel, &stopped](testsupport::CallInfo& call, auto* s) {
          datatransport::SendFilesRequest req;
          while (s->Read(&req)) {
            if (grpc::Status st = model_.Apply(req); !st.ok()) return st;
            bool names = false;
            for (const auto& c : req.content()) names = names || (c.has_file() && c.file().name() == name);
            if (names && !stopped.exchange(true)) {
              if (kind == StopKind::kKill) {
                envp_->TreeFaults().Kill(cancel);
              } else {
                cancel();
              }
              call.Sleep(std::chrono::seconds(60));
              return grpc::Status::OK;
            }
            s->Write(datatransport::SendFilesReply());
          }
          return grpc::Status::OK;
        });
  }
};

TEST_F(BackupTest, FullThenIncrementalChanges) {
  WriteFile(vol_ + "docs/a.txt", "alpha");
  WriteFile(vol_ + "docs/deep/b.bin", RandomBytes(3 * kB + 17, 1));
  WriteFile(vol_ + "big.bin", RandomBytes(10 << 20, 2));
  WriteFile(vol_ + "empty", "");
  WriteFile(vol_ + "skip/secret.txt", "not sent");
  fs::create_directories(vol_ + "emptydir");
  policy_.add_exclusions(mount_ + "/skip");

  Run();
  ExpectMirrored({"skip"});
  auto backup = model_.Backup(last_);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->Types.at("vol-1"), datatransport::FULL);
  EXPECT_TRUE(backup->storage_finalized);
  EXPECT_TRUE(backup->control_finalized);
  EXPECT_EQ(backup->final.error_count(), 0);
  EXPECT_EQ(backup->final.selection_size_bytes(), 5 + 3 * kB + 17 + (10 << 20));

  // One byte in the middle of the 10 MiB file: one block.
  {
    std::string big = ReadAll(vol_ + "big.bin");
    big[5 * kB + 3] ^= 1;
    WriteFile(vol_ + "big.bin", big);
    int64_t blocks = model_.BlocksReceived();
    Run();
    EXPECT_EQ(model_.Backup(last_)->Types.at("vol-1"), datatransport::INCREMENTAL);
    EXPECT_EQ(model_.BlocksReceived() - blocks, 1);
    ExpectMirrored({"skip"});
  }
  // Attributes alone: no block.
  {
    ASSERT_EQ(chmod((vol_ + "docs/a.txt").c_str(), 0600), 0);
    int64_t blocks = model_.BlocksReceived();
    size_t from = model_.Requests().size();
    Run();
    EXPECT_EQ(model_.BlocksReceived() - blocks, 0);
    EXPECT_TRUE(SentNames(from).count("a.txt"));
    ExpectMirrored({"skip"});
  }
  // A removal arrives as a deletion.
  {
    fs::remove_all(vol_ + "docs/deep");
    Run();
    ExpectMirrored({"skip"});
  }
  // Nothing changed: nothing sent.
  {
    int64_t applied = model_.RequestsApplied();
    Run();
    EXPECT_EQ(model_.RequestsApplied(), applied);
    ExpectMirrored({"skip"});
  }
}

TEST_F(BackupTest, InterruptedBackupResumesWithWhatWasNotAcknowledged) {
  // About two files per bundle: twenty bundles, acknowledged 8, 8 and 4.
  for (int i = 0; i < 40; ++i) WriteFile(vol_ + "f/" + std::to_string(100 + i), RandomBytes(4 * kB - 600, i));
  auto [ctx, cancel] = WithCancel(Background());
  // The backup is stopped once the first two batches (32 files) are
  // acknowledged.
  envp_->TreeFaults().StopAfterCommit(2, cancel, testsupport::TreeDatabaseFaults::Stop::kCancel);
  Error err = Attempt(ctx);
  ASSERT_TRUE(Is(err, kErrCanceled)) << err.Text();
  ASSERT_FALSE(stored_.empty());
  const std::string id = stored_;
  // A bundle may be in flight at the stop: the agent gives up on its
  // receipt and returns while the service may still be storing it, and
  // that bundle's blocks must count for the first attempt, not the second.
  ASSERT_TRUE(peer_->WaitIdle(std::chrono::seconds(30)));
  int64_t first_blocks = model_.BlocksReceived();

  Run();
  EXPECT_EQ(last_, id);
  EXPECT_EQ(model_.Backup(id)->resumes, 1);
  EXPECT_EQ(model_.Backup(id)->Types.at(guid_), datatransport::INCREMENTAL);
  // Only what was not acknowledged goes again: the eight files after the two
  // acknowledged batches, each whole (whatever of them the service had
  // received is stored as claiming nothing).
  EXPECT_EQ(model_.BlocksReceived() - first_blocks, 8 * 4);
  ExpectMirrored();
}

// Files straddle the boundaries: each bundle of small files ends with a
// file's entry whose single block opens the next bundle, and a large file's
// entry goes with each of the first two batches while its last blocks come
// two bundles after that batch (18 bundles: batches of 8, 8 and 2). The
// storage service stops taking requests once the bundle that hands a batch
// over has arrived; when that batch is committed, the backup is stopped,
// so the service never received the rest of that large file. The resumed
// backup must leave the service holding every file whole, and must not send
// again what was acknowledged whole.
TEST_F(BackupTest, StoppedAfterAnyBatchResumesToEveryFileWhole) {
  constexpr size_t kSmall = 256000;  // one block: 9 entries and 8 blocks fill a bundle
  int round = 0;
  for (StopKind kind : {StopKind::kCancel, StopKind::kKill}) {
    for (int batch = 1; batch <= 2; ++batch) {
      SCOPED_TRACE(testing::Message() << (kind == StopKind::kKill ? "kill" : "cancel") << " after batch "
                                      << batch);
      ++round;
      envp_.reset();
      envp_ = std::make_unique<testsupport::TestEnv>(script_);
      guid_ = "vol-round-" + std::to_string(round);
      vol_ = envp_->AddVolume(guid_);
      mount_ = fs::path(vol_).lexically_normal().string();
      if (mount_.size() > 1 && mount_.back() == '/') mount_.pop_back();
      stored_.clear();
      for (int i = 0; i < 56; ++i) WriteFile(vol_ + "a/a" + std::to_string(100 + i), RandomBytes(kSmall, i));
      WriteFile(vol_ + "m.big", RandomBytes(20 * kB + 5, 1000));
      for (int i = 0; i < 40; ++i) WriteFile(vol_ + "q/q" + std::to_string(100 + i), RandomBytes(kSmall, 2000 + i));
      WriteFile(vol_ + "x.big", RandomBytes(20 * kB + 7, 3000));

      model_.DropStreamAfter(8 * batch + 1);
      // The send stage's pause after the refused request lasts until the stop.
      timings_.send_wait = [](const Ctx& ctx, Duration) {
        return sinkkit::WaitForContextCancel(ctx, std::chrono::hours(1));
      };
      auto [ctx, cancel] = WithCancel(Background());
      // Stopped once the batch's hash is accepted and committed; a kill
      // leaves the tree database as that commit left it.
      envp_->TreeFaults().StopAfterCommit(
          batch, cancel,
          kind == StopKind::kKill ? testsupport::TreeDatabaseFaults::Stop::kKill
                                  : testsupport::TreeDatabaseFaults::Stop::kCancel);
      Error err = Attempt(ctx);
      envp_->TreeFaults().Revive();
      // The stop may come before the send stage reached the refused request.
      model_.DropStreamAfter(-1);
      timings_.send_wait = nullptr;
      ASSERT_TRUE(Is(err, kErrCanceled)) << err.Text();
      const std::string id = stored_;
      ASSERT_FALSE(id.empty());

      const size_t from = model_.Requests().size();
      Run();
      EXPECT_EQ(last_, id);
      // The service holds the agent's tree hash: the resume sends what the
      // tree database lacks, not everything again.
      EXPECT_EQ(model_.Backup(id)->Types.at(guid_), datatransport::INCREMENTAL);
      ExpectMirrored();
      // The first bundle's files were acknowledged whole with the first batch.
      EXPECT_FALSE(SentNames(from).count("a100")) << "a whole file went again";
    }
  }
}

// The storage service applies a request, and the agent stops before the
// request's receipt comes: the backup is cancelled, or the agent is killed
// (nothing it writes after that moment is kept). The changed file is then
// put back as it was, bytes and times, before the backup resumes: the
// service holds the changed version, so the resumed backup must send the
// file again although the volume looks as it did at the last backup.
TEST_F(BackupTest, StopWhileARequestAwaitsItsReceiptLeavesNoGap) {
  for (StopKind kind : {StopKind::kCancel, StopKind::kKill}) {
    SCOPED_TRACE(kind == StopKind::kKill ? "killed" : "cancelled");
    FreshVolume(kind == StopKind::kKill ? "vol-killed" : "vol-cancelled");
    WriteFile(vol_ + "x.bin", RandomBytes(5000, 1));
    WriteFile(vol_ + "d/other.txt", "other");
    Run();
    ExpectMirrored();

    testsupport::TempDir stash("x-stash");
    const std::string kept = stash.path() + "/x.bin";
    fs::rename(vol_ + "x.bin", kept);
    WriteFile(vol_ + "x.bin", RandomBytes(6000, 2));
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> stopped{false};
    StopBeforeReceiptOf("x.bin", kind, cancel, stopped);
    Error err = Attempt(ctx);
    envp_->TreeFaults().Revive();
    model_.Install(*peer_);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(Is(err, kErrCanceled)) << err.Text();
    ASSERT_EQ(model_.FileBytes(guid_, mount_ + "/x.bin").value.size(), 6000u);

    fs::remove(vol_ + "x.bin");
    fs::rename(kept, vol_ + "x.bin");
    Run();
    EXPECT_EQ(model_.Backup(last_)->Types.at(guid_), datatransport::INCREMENTAL);
    ExpectMirrored();
  }
}

// A storage outage over every hash report of a backup costs the next
// backup only the entries those reports named, sent again in an
// incremental backup, never a full one.
TEST_F(BackupTest, EveryHashReportFailingLeavesTheNextBackupIncremental) {
  for (int i = 0; i < 12; ++i) WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB - 600, i));
  WriteFile(vol_ + "keep.txt", "keep");
  Run();
  WriteFile(vol_ + "f/3", RandomBytes(5000, 99));
  fs::remove(vol_ + "f/4");
  WriteFile(vol_ + "g/new.txt", "new");
  peer_->FailWith(kUpdateVolumeHash, grpc::Status(grpc::StatusCode::UNAVAILABLE, "storage is down"));
  Run();
  EXPECT_GE(model_.Backup(last_)->final.error_count(), 1);

  peer_->FailWith(kUpdateVolumeHash, grpc::Status::OK);
  const size_t from = model_.Requests().size();
  Run();
  EXPECT_EQ(model_.Backup(last_)->Types.at(guid_), datatransport::INCREMENTAL);
  ExpectMirrored();
  const std::set<std::string> again = SentNames(from);
  EXPECT_TRUE(again.count("3"));
  EXPECT_TRUE(again.count("new.txt"));
  EXPECT_FALSE(again.count("keep.txt"));
  EXPECT_FALSE(again.count("0"));
}

// A stop while the storage service leaves its hash reports unanswered (or
// while the token a report needs cannot be renewed) ends within seconds and
// makes no call after the cancellation: no report of the marks, no token
// renewal. The entries of the batches the service received are stored as
// marks locally, so when the changed files are then put back exactly as
// they were, the next backup still sends them and the service's copy ends
// equal to the volume.
TEST_F(BackupTest, StopDuringHangingHashReportsMakesNoFurtherCall) {
  enum class Slow { kReport, kRenewal };
  for (Slow slow : {Slow::kReport, Slow::kRenewal}) {
    SCOPED_TRACE(slow == Slow::kReport ? "hanging hash report" : "hanging token renewal");
    FreshVolume(slow == Slow::kReport ? "vol-report" : "vol-renewal");
    for (int i = 0; i < 20; ++i) WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB - 600, i));
    Run();
    ExpectMirrored();

    // Every file rewritten; the originals are put back after the stop.
    testsupport::TempDir stash("f-stash");
    for (int i = 0; i < 20; ++i) {
      fs::rename(vol_ + "f/" + std::to_string(i), stash.path() + "/" + std::to_string(i));
      WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB - 900, 100 + i));
    }
    timings_.call_timeout = std::chrono::hours(1);
    // A token that runs out within five minutes is renewed before each report.
    if (slow == Slow::kRenewal) model_.SetTokenLifetime(std::chrono::minutes(4));

    auto [ctx, cancel] = WithCancel(Background());
    std::mutex mu;
    bool stopped = false;
    Clock::time_point stopped_clock;
    std::vector<std::string> later;  // calls that came after the stop
    // The first report stops the backup and is never answered (or fails, and
    // no token is issued from then on).
    peer_->OnUnary<datatransport::UpdateVolumeHashRequest, datatransport::UpdateVolumeHasReply>(
        kUpdateVolumeHash, [&, slow, cancel = cancel](testsupport::CallInfo& call, const auto&, auto*) {
          {
            std::lock_guard lock(mu);
            if (stopped) {
              later.push_back(kUpdateVolumeHash);
            } else {
              stopped = true;
              stopped_clock = Clock::now();
              cancel();
              if (slow == Slow::kRenewal) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stopping");
            }
          }
          call.Sleep(std::chrono::hours(1));
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer");
        });
    peer_->OnUnary<controlrpc::GetBackupTokenRequest, controlrpc::GetBackupTokenReply>(
        kGetBackupToken, [&](testsupport::CallInfo& call, const auto& q, auto* r) {
          {
            std::lock_guard lock(mu);
            if (!stopped) {
              r->set_access_token(model_.IssueToken(q.backup_id()));
              return grpc::Status::OK;
            }
            later.push_back(kGetBackupToken);
          }
          call.Sleep(std::chrono::hours(1));
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer");
        });
    Error err = Attempt(ctx);
    const Duration took = Clock::now() - stopped_clock;
    model_.Install(*peer_);
    ASSERT_TRUE(Is(err, kErrCanceled)) << err.Text();
    EXPECT_LT(took, std::chrono::seconds(5));
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(stopped);
      for (const std::string& m : later) ADD_FAILURE() << "call after the stop: " << m;
    }

    for (int i = 0; i < 20; ++i) {
      fs::remove(vol_ + "f/" + std::to_string(i));
      fs::rename(stash.path() + "/" + std::to_string(i), vol_ + "f/" + std::to_string(i));
    }
    timings_ = {};
    model_.SetTokenLifetime(std::chrono::hours(1));
    Run();
    EXPECT_EQ(model_.Backup(last_)->Types.at(guid_), datatransport::INCREMENTAL);
    ExpectMirrored();
  }
}

// A stop while the storage service holds the answer to a hash report it
// has applied: the report is still answered within the grace and stored,
// so the next backup registers the hash the service holds, stays
// incremental, and leaves the service's copy equal to the volume.
TEST_F(BackupTest, StopWhileAHashReportIsHeldLeavesTheNextBackupIncremental) {
  for (int i = 0; i < 20; ++i) WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB - 600, i));
  Run();
  for (int i = 0; i < 20; ++i) WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB - 900, 100 + i));
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> held{false};
  model_.AfterVolumeHash([&held, cancel = cancel](testsupport::CallInfo&, const auto&) {
    if (!held.exchange(true)) cancel();
  });
  Error err = Attempt(ctx);
  model_.AfterVolumeHash(nullptr);
  ASSERT_TRUE(held);
  ASSERT_TRUE(Is(err, kErrCanceled)) << err.Text();

  Run();
  EXPECT_EQ(model_.Backup(last_)->Types.at(guid_), datatransport::INCREMENTAL);
  ExpectMirrored();
}

// The tree database cannot keep a batch whose hash the service took: its
// commit fails once (and the report of the batch's marks is refused), or
// the disk fills while the answer is on its way and takes no write until
// the backup has ended. Once there is room again, the next backup stays
// incremental and the service's copy ends equal to the volume.
TEST_F(BackupTest, LostCommitOfATakenHashLeavesTheNextBackupIncremental) {
  enum class Loss { kCommitOnce, kDiskFull };
  for (Loss loss : {Loss::kCommitOnce, Loss::kDiskFull}) {
    SCOPED_TRACE(loss == Loss::kCommitOnce ? "commit fails once" : "disk fills");
    FreshVolume(loss == Loss::kCommitOnce ? "vol-commit" : "vol-full");
    for (int i = 0; i < 6; ++i) WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB - 600, i));
    Run();
    // One batch of changes.
    for (int i = 0; i < 6; ++i) WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB - 900, 50 + i));
    if (loss == Loss::kCommitOnce) {
      envp_->TreeFaults().FailCommit(1);
      model_.FailVolumeHash(2);
    } else {
      model_.AfterVolumeHash([faults = &envp_->TreeFaults(), volume = vol_, once = std::make_shared<std::atomic<bool>>(false)](
                                 testsupport::CallInfo&, const auto&) {
        if (!once->exchange(true)) faults->Fill(volume);
      });
    }
    (void)Attempt();
    model_.AfterVolumeHash(nullptr);
    model_.FailVolumeHash(0);
    envp_->TreeFaults().Revive();

    Run();
    EXPECT_EQ(model_.Backup(last_)->Types.at(guid_), datatransport::INCREMENTAL);
    ExpectMirrored();
  }
}

TEST_F(BackupTest, PausedOnAProgressReportStopsAndResumesLater) {
  for (int i = 0; i < 8; ++i) WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB, i));
  model_.FailProgress(1, controlrpc::CodePaused);
  // The first report falls due long before the volume is done.
  timings_.progress_interval = std::chrono::milliseconds(1);
  Error err = Attempt();
  ASSERT_TRUE(Is(err, kErrCanceled)) << err.Text();
  EXPECT_FALSE(model_.Backup(stored_)->storage_finalized);
  EXPECT_FALSE(model_.Backup(stored_)->control_finalized);
  timings_ = {};
  Run();
  EXPECT_TRUE(model_.Backup(last_)->control_finalized);
  EXPECT_EQ(model_.Backup(last_)->resumes, 1);
  ExpectMirrored();
}

// The storage completion goes with a token renewed when the approval's
// expires within five minutes, and with the approval's own otherwise.
TEST_F(BackupTest, StorageCompletionRenewsOnlyAShortLivedToken) {
  WriteFile(vol_ + "a.txt", "alpha");
  const std::string kCreate = "/datatransport.DataStorage/CreateBackup";
  const std::string kFinalize = "/datatransport.DataStorage/FinalizeBackup";
  for (auto [lifetime, renewed] :
       {std::pair{std::chrono::minutes(4), true}, std::pair{std::chrono::minutes(60), false}}) {
    SCOPED_TRACE(lifetime.count());
    model_.SetTokenLifetime(lifetime);
    Run();
    EXPECT_TRUE(model_.Backup(last_)->storage_finalized);
    const std::string approval = peer_->Calls(kCreate).back().Metadata("storage-token");
    const std::string completion = peer_->Calls(kFinalize).back().Metadata("storage-token");
    ASSERT_FALSE(approval.empty());
    EXPECT_EQ(completion != approval, renewed);
  }
}

// A volume the storage service ignores is registered with its tree hash
// (its database made for that) but never read, sent or counted.
TEST_F(BackupTest, IgnoredVolumeIsRegisteredButNotRead) {
  WriteFile(vol_ + "a.txt", "alpha");
  const std::string other = envp_->AddVolume("vol-2");
  WriteFile(other + "b.txt", "beta");
  model_.IgnoreVolume("vol-2");
  Run();
  auto backup = model_.Backup(last_);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->Types.at("vol-2"), datatransport::IGNORE);
  EXPECT_TRUE(backup->storage_finalized);
  EXPECT_TRUE(backup->control_finalized);
  EXPECT_EQ(backup->final.selection_size_bytes(), 5);
  const auto reg = peer_->Calls("/datatransport.DataStorage/CreateBackup")
                       .back()
                       .Request<datatransport::CreateBackupRequest>();
  ASSERT_EQ(reg.volumes_size(), 2);
  EXPECT_EQ(reg.volumes(1).guid(), "vol-2");
  EXPECT_FALSE(reg.volumes(1).hash().empty());
  EXPECT_TRUE(fs::exists(fs::path(other) / tree::kTreeDataFolder / tree::kTreeDataFile));
  auto ignored = model_.Volume("vol-2");
  EXPECT_TRUE(!ignored || ignored->entries.empty());
  ExpectMirrored();
}

// The control completion sums only the records of this backup: a volume
// ignored this time still holds the record of the backup before, which
// adds nothing.
TEST_F(BackupTest, TotalsCountOnlyThisBackupsRecords) {
  WriteFile(vol_ + "a.txt", "alpha");
  const std::string other = envp_->AddVolume("vol-2");
  WriteFile(other + "b.txt", "beta");
  Run();
  EXPECT_EQ(model_.Backup(last_)->final.selection_size_bytes(), 5 + 4);
  model_.IgnoreVolume("vol-2");
  WriteFile(vol_ + "c.txt", "gamma!");
  Run();
  EXPECT_EQ(model_.Backup(last_)->final.selection_size_bytes(), 6);
}

// One volume's owner plants a link where its tree database's folder goes:
// nothing is written through the link, which is set aside (kept as it is,
// not followed) for a new folder of the agent's, and both volumes are backed
// up. The volume is not left out of this backup or any later one.
TEST_F(BackupTest, LinkAtTheDatabaseFolderIsSetAsideAndBothVolumesBackedUp) {
  WriteFile(vol_ + "a.txt", "alpha");
  const std::string other = envp_->AddVolume("vol-2");
  WriteFile(other + "b.txt", "beta");
  testsupport::TempDir elsewhere{"strova-elsewhere"};
  fs::create_directory_symlink(elsewhere.path(), other + std::string(tree::kTreeDataFolder));
  testsupport::LogCapture logs;
  Run();
  auto backup = model_.Backup(last_);
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->storage_finalized);
  EXPECT_TRUE(backup->control_finalized);
  EXPECT_EQ(backup->final.error_count(), 0);
  const auto reg = peer_->Calls("/datatransport.DataStorage/CreateBackup")
                       .back()
                       .Request<datatransport::CreateBackupRequest>();
  ASSERT_EQ(reg.volumes_size(), 2);
  ExpectMirrored();
  auto taken = model_.Volume("vol-2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->entries.count(fs::path(other).lexically_normal().string() + "b.txt"), 1u);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  const std::string aside = other + ".strova.corrupt-20240115T100000Z";
  EXPECT_TRUE(fs::is_symlink(aside));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(other + std::string(tree::kTreeDataFolder))));
  EXPECT_NE(logs.Text().find("set_aside=" + aside), std::string::npos) << logs.Text();
}

// A tree database that cannot be used (cut short, garbled, replaced by
// something that is no database of the agent's, or a ".strova" that is not
// the agent's folder) is set aside beside itself, named with the time, and
// a new one started: the volume is backed up in full at once, with a
// warning that names what was set aside, instead of being left out of every
// backup until someone deletes the file.
TEST_F(BackupTest, UnusableTreeDatabaseIsSetAsideAndTheVolumeBackedUpInFull) {
  const std::string stamp = ".corrupt-20240115T100000Z";
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& file)> damage;
    std::string kept;  // what holds the old database now, below the volume
    bool kept_is_folder = false;
  } cases[] = {
      {"truncated",
       [](const std::string&, const std::string& file) {
         fs::resize_file(file, fs::file_size(file) / 2 + 100);
       },
       ".strova/tracking.sqlite" + stamp},
      {"garbled",
       [](const std::string&, const std::string& file) {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         const std::string junk(4096, '\xA5');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       ".strova/tracking.sqlite" + stamp},
      {"replaced by a text file",
       [](const std::string&, const std::string& file) {
         fs::remove(file);
         WriteFile(file, "not a database at all, but long enough to be read as one...................\n");
         ::chmod(file.c_str(), 0600);
       },
       ".strova/tracking.sqlite" + stamp},
      {"replaced by a folder",
       [](const std::string&, const std::string& file) {
         fs::remove(file);
         fs::create_directory(file);
       },
       ".strova/tracking.sqlite" + stamp, true},
      {".strova is a file",
       [](const std::string& folder, const std::string&) {
         fs::remove_all(folder);
         WriteFile(folder, "a user's file");
       },
       ".strova" + stamp},
      {".strova is a user's folder",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       ".strova" + stamp, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    envp_ = std::make_unique<testsupport::TestEnv>(script_);
    guid_ = "vol-set-aside-" + std::to_string(n++);
    vol_ = envp_->AddVolume(guid_);
    mount_ = fs::path(vol_).lexically_normal().string();
    if (mount_.size() > 1 && mount_.back() == '/') mount_.pop_back();
    for (int i = 0; i < 40; ++i) WriteFile(vol_ + "f" + std::to_string(i) + ".txt", RandomBytes(300, i));
    Run();
    const std::string folder = vol_ + std::string(tree::kTreeDataFolder);
    const std::string file = folder + "/" + std::string(tree::kTreeDataFile);
    ASSERT_GT(fs::file_size(file), 8192u);
    c.damage(folder, file);

    testsupport::LogCapture logs;
    const size_t before = model_.Requests().size();
    Run();
    auto backup = model_.Backup(last_);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->Types.at(guid_), datatransport::FULL);
    EXPECT_EQ(backup->final.error_count(), 0);
    const std::set<std::string> sent = SentNames(before);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(sent.count("f" + std::to_string(i) + ".txt"), 1u) << i;
    // What was set aside stays out of backups, as the database does.
    ExpectMirrored({".strova" + stamp});
    // The old one is kept, as it was, beside the new one.
    const std::string kept = vol_ + c.kept;
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_EQ(fs::is_directory(fs::symlink_status(kept)), c.kept_is_folder) << kept;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_NE(logs.Text().find("set_aside=" + fs::path(kept).string()), std::string::npos) << logs.Text();
    EXPECT_EQ(logs.Text().find("Volume is left out"), std::string::npos) << logs.Text();

    // The next backup is an incremental one again, with nothing to send.
    const size_t settled = model_.Requests().size();
    Run();
    EXPECT_TRUE(SentNames(settled).empty());
    EXPECT_EQ(model_.Backup(last_)->Types.at(guid_), datatransport::INCREMENTAL);
  }
}

// The names in the volume's tree-database folder that begin with `prefix`,
// without SQLite's companion files.
std::vector<std::string> NamesIn(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    bool companion = false;
    for (const std::string suffix : {"-wal", "-shm", "-journal"}) {
      companion = companion || (name.size() > suffix.size() && name.ends_with(suffix));
    }
    if (name.rfind(prefix, 0) == 0 && !companion) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The record of sent bundles beside the tree database is part of the
// volume's state: when it is damaged or is not the agent's own file, it is
// found before the volume is registered and set aside together with the
// tree database (the record names entries by that database's state), and
// the volume is backed up in full once; it is never left out, and the
// service's copy is never left empty. Copies set aside earlier are deleted,
// so a volume whose state keeps being damaged keeps one copy.
TEST_F(BackupTest, DamagedOrForeignRecordIsSetAsideWithTheDatabase) {
  testsupport::TempDir elsewhere{"strova-record-target"};
  const std::string target = elsewhere.path() + "/target";
  uintmax_t target_size = 0;
  struct Case {
    const char* name;
    std::function<void(const std::string& record)> damage;
  } cases[] = {
      {"garbage",
       [](const std::string& record) {
         std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
         const std::string junk = RandomBytes(8192, 77);
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
      {"truncated", [](const std::string& record) { fs::resize_file(record, 2048); }},
      {"a folder",
       [](const std::string& record) {
         fs::remove(record);
         fs::create_directory(record);
       }},
      {"a link",
       [&](const std::string& record) {
         fs::copy_file(record, target);
         target_size = fs::file_size(target);
         fs::remove(record);
         fs::create_symlink(target, record);
       }},
      {"a FIFO",
       [](const std::string& record) {
         fs::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       }},
      {"another owner's file", [](const std::string& record) { ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshVolume("vol-record-" + std::to_string(n++));
    for (int i = 0; i < 12; ++i) WriteFile(vol_ + "f" + std::to_string(i) + ".txt", RandomBytes(300, i));
    Run();
    const std::string folder = vol_ + std::string(tree::kTreeDataFolder);
    const std::string record = folder + "/" + std::string(tree::kTreeSentFile);
    ASSERT_TRUE(fs::is_regular_file(record));
    ASSERT_GT(fs::file_size(record), 8192u);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first damage" : "second damage");
      fs::remove(target);
      c.damage(record);
      WriteFile(vol_ + "f3.txt", RandomBytes(400, 100 + round));
      WriteFile(vol_ + "new" + std::to_string(round) + ".txt", "new");
      testsupport::LogCapture logs;
      Run();
      EXPECT_EQ(model_.Backup(last_)->Types.at(guid_), datatransport::FULL);
      EXPECT_EQ(model_.Backup(last_)->final.error_count(), 0);
      EXPECT_EQ(logs.Text().find("Volume is left out"), std::string::npos) << logs.Text();
      ExpectMirrored({".strova"});
      // Both are set aside, each as a copy of its own; only this round's stay
      // (a folder is not deleted).
      const bool folder_copies = std::string(c.name) == "a folder";
      EXPECT_EQ(NamesIn(folder, std::string(tree::kTreeSentFile) + ".corrupt-").size(),
                folder_copies ? round + 1u : 1u);
      EXPECT_EQ(NamesIn(folder, std::string(tree::kTreeDataFile) + ".corrupt-").size(), 1u);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
      if (round == 1) {
        EXPECT_NE(logs.Text().find("Earlier set-aside copy of the volume tree database deleted"), std::string::npos);
      }
      // Nothing was opened or written through a link.
      if (std::string(c.name) == "a link") {
        const auto copies = NamesIn(folder, std::string(tree::kTreeSentFile) + ".corrupt-");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder + "/" + copies[0])));
        EXPECT_FALSE(fs::exists(target + "-wal"));
        EXPECT_EQ(fs::file_size(target), target_size);
      }

      const size_t settled = model_.Requests().size();
      Run();
      EXPECT_EQ(model_.Backup(last_)->Types.at(guid_), datatransport::INCREMENTAL);
      EXPECT_TRUE(SentNames(settled).empty());
      ExpectMirrored({".strova"});
    }
  }
}

// A record that is removed, or emptied, while it names a request that the
// storage service applied without the agent learning of it (killed while
// the receipt was awaited): the changed file is then put back as it was, so
// the volume looks as it did at the last backup, and nothing in the record
// says what the service holds. The tree database expected a record, so the
// volume starts over in full, with a warning, and the service's copy ends
// equal to the volume. So too when the machine started again since the
// record was stamped and the record lost its last records (never synced)
// but kept its stamp.
TEST_F(BackupTest, LostRecordOfAnUnsettledRequestStartsTheVolumeOver) {
  enum class Loss { kRemoved, kEmptied, kEarlierBoot };
  const struct {
    Loss loss;
    const char* name;
    const char* warning;
  } losses[] = {
      {Loss::kRemoved, "removed", "The record of sent bundles is missing or emptied"},
      {Loss::kEmptied, "emptied", "The record of sent bundles is missing or emptied"},
      {Loss::kEarlierBoot, "earlier-boot", "The record of sent bundles was left unsettled before the machine"},
  };
  for (const auto& [loss, name, warning] : losses) {
    SCOPED_TRACE(name);
    if (loss == Loss::kEarlierBoot && platform::BootId().empty()) continue;
    FreshVolume(std::string("vol-record-") + name);
    WriteFile(vol_ + "x.bin", RandomBytes(5000, 1));
    for (int i = 0; i < 6; ++i) WriteFile(vol_ + "d/other" + std::to_string(i), RandomBytes(3000, 10 + i));
    Run();
    ExpectMirrored();

    testsupport::TempDir stash("x-stash");
    const std::string kept = stash.path() + "/x.bin";
    fs::rename(vol_ + "x.bin", kept);
    WriteFile(vol_ + "x.bin", RandomBytes(6000, 2));
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> stopped{false};
    StopBeforeReceiptOf("x.bin", StopKind::kKill, cancel, stopped);
    Error err = Attempt(ctx);
    envp_->TreeFaults().Revive();
    model_.Install(*peer_);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(Is(err, kErrCanceled)) << err.Text();
    ASSERT_EQ(model_.FileBytes(guid_, mount_ + "/x.bin").value.size(), 6000u);

    const std::string record = vol_ + std::string(tree::kTreeDataFolder) + "/" + std::string(tree::kTreeSentFile);
    {
      auto [db, derr] = envp_->env().open_tree_database(vol_, {});
      ASSERT_FALSE(derr) << derr.Text();
      EXPECT_FALSE(db->SentRecords().value.empty());
      EXPECT_FALSE(db->Close());
    }
    if (loss == Loss::kEarlierBoot) {
      // The records gone with the boot, the stamp kept, in both places
      // naming another boot.
      auto [db, derr] = envp_->env().open_tree_database(vol_, {});
      ASSERT_FALSE(derr) << derr.Text();
      ASSERT_FALSE(db->ForgetSent(0, std::numeric_limits<int64_t>::max()));
      auto [stamp, serr] = db->GetValue(tree::kSentRecordKey);
      ASSERT_FALSE(serr) << serr.Text();
      ASSERT_NE(stamp.find('@'), std::string::npos) << stamp;
      stamp = stamp.substr(0, stamp.find('@')) + "@00000000-0000-4000-8000-000000000000";
      ASSERT_FALSE(db->StampSentRecord(stamp));
      ASSERT_FALSE(db->SetValue(tree::kSentRecordKey, stamp));
      EXPECT_FALSE(db->Close());
    }
    for (const char* companion : {"-wal", "-shm", "-journal"}) fs::remove(record + companion);
    if (loss == Loss::kRemoved) {
      ASSERT_TRUE(fs::remove(record));
    } else if (loss == Loss::kEmptied) {
      fs::resize_file(record, 0);
    }
    fs::remove(vol_ + "x.bin");
    fs::rename(kept, vol_ + "x.bin");

    testsupport::LogCapture logs;
    Run();
    EXPECT_NE(logs.Text().find(warning), std::string::npos) << logs.Text();
    ExpectMirrored();
    // Settled again: the next backup is incremental and sends nothing.
    const size_t settled = model_.Requests().size();
    Run();
    EXPECT_EQ(model_.Backup(last_)->Types.at(guid_), datatransport::INCREMENTAL);
    EXPECT_TRUE(SentNames(settled).empty());
  }
}

// A backup of the volume that holds the agent's own folders (a backup of
// "/") leaves out the data directory and the secret store: the private key
// and the secrets never travel as file data.
TEST_F(BackupTest, AgentDataDirectoryAndSecretStoreAreLeftOut) {
  const std::string root = envp_->root() + "/";
  auto [data, derr] = envp_->env().data_directory();
  ASSERT_FALSE(derr) << derr.Text();
  const std::string credentials = envp_->env().credentials_folder;
  ASSERT_EQ(data.rfind(root, 0), 0u) << data;
  ASSERT_EQ(credentials.rfind(root, 0), 0u) << credentials;
  WriteFile(data + "/config.sqlite", "settings with the registration token");
  WriteFile(credentials + "/70726976617465", "-----BEGIN RSA PRIVATE KEY-----");
  WriteFile(root + "user/notes.txt", "the user's data");
  filesystem::Win32_Volume whole;
  whole.GUID = "vol-root";
  whole.Name = "/dev/root";
  whole.Mountpoint = root;
  whole.DriveType = filesystem::DriveTypeFixed;
  whole.FileSystem = "ext4";
  whole.Capacity = 1 << 30;
  envp_->AddRawVolume(whole);
  Run();
  auto stored = model_.Volume("vol-root");
  ASSERT_TRUE(stored);
  std::string top = root.substr(0, root.size() - 1);
  EXPECT_TRUE(stored->entries.count(top + "/user/notes.txt"));
  for (const auto& [path, e] : stored->entries) {
    EXPECT_NE(path.rfind(data, 0), 0u) << path;
    EXPECT_NE(path.rfind(credentials, 0), 0u) << path;
  }
  EXPECT_EQ(model_.Backup(last_)->final.error_count(), 0);
}

TEST_F(BackupTest, BrokenStreamsAreRetriedOnNewOnes) {
  for (int i = 0; i < 12; ++i) WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB - 600, i));
  model_.DropStreamAfter(2);   // the third request finds its stream gone
  model_.LoseReceiptAfter(4);  // the fourth is applied, its receipt lost
  timings_.send_wait = [](const Ctx&, Duration) { return false; };
  Run();
  ExpectMirrored();
  EXPECT_GE(model_.StreamsOpened(), 3);
  EXPECT_EQ(model_.Backup(last_)->final.error_count(), 2);
}

TEST_F(BackupTest, FailedHashReportIsSentAgainAndItsRemovalReported) {
  // Each file of "a" fills most of a bundle, so the first batch (eight
  // bundles) holds the changes of a/0 to a/8 and the second the folder "a"
  // itself, committed with the folders above it.
  for (int i = 0; i < 9; ++i) WriteFile(vol_ + "a/" + std::to_string(i), RandomBytes(7 * kB, i));
  for (int i = 0; i < 8; ++i) WriteFile(vol_ + "b/b" + std::to_string(i), RandomBytes(7 * kB, 50 + i));
  model_.FailVolumeHash(1);
  Run();
  EXPECT_GE(model_.Backup(last_)->final.error_count(), 1);

  size_t from = model_.Requests().size();
  Run();
  std::set<std::string> again = SentNames(from);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(again.count(std::to_string(i))) << i;
  EXPECT_FALSE(again.count("b0"));
  ExpectMirrored();

  fs::remove(vol_ + "a/3");
  Run();
  ExpectMirrored();
}

// A batch whose hash the service refused, or accepted while the agent lost
// its commit, was still received: its removals and additions are applied at
// the service. A folder moved away in that batch and moved back before the
// next backup must be sent again, and a file added in it and deleted later
// must be removed there.
TEST_F(BackupTest, FailedBatchLeavesNothingTheServiceHoldsUnseen) {
  enum class Fault { kHashRefused, kCommitLost };
  for (Fault fault : {Fault::kHashRefused, Fault::kCommitLost}) {
    SCOPED_TRACE(fault == Fault::kHashRefused ? "hash refused" : "commit lost");
    guid_ = fault == Fault::kHashRefused ? "vol-refused" : "vol-lost";
    envp_ = std::make_unique<testsupport::TestEnv>(script_);
    vol_ = envp_->AddVolume(guid_);
    mount_ = fs::path(vol_).lexically_normal().string();
    if (mount_.size() > 1 && mount_.back() == '/') mount_.pop_back();
    stored_.clear();
    WriteFile(vol_ + "proj/src/main.c", RandomBytes(3 * kB + 11, 1));
    WriteFile(vol_ + "proj/notes.txt", "notes");
    WriteFile(vol_ + "keep.txt", "keep");
    Run();
    ExpectMirrored();

    testsupport::TempDir away("away");
    fs::rename(vol_ + "proj", away.path() + "/proj");
    WriteFile(vol_ + "new.txt", "added in the failed batch");
    if (fault == Fault::kHashRefused) {
      model_.FailVolumeHash(1);
    } else {
      envp_->TreeFaults().FailCommit(1);
    }
    Run();
    EXPECT_GE(model_.Backup(last_)->final.error_count(), 1);

    fs::rename(away.path() + "/proj", vol_ + "proj");
    fs::remove(vol_ + "new.txt");
    Run();
    ExpectMirrored();
  }
}

// No block row outlives the data it describes: a large file that became one
// block or less, or a link, and then came back as it was, is sent again.
TEST_F(BackupTest, LargeFileThatCameBackIsWholeAtTheService) {
  const std::string original = RandomBytes(3 * kB + 5, 7);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> between;
  } cases[] = {
      {"shrank to one block", [](const std::string& p) { WriteFile(p, RandomBytes(kB, 8)); }},
      {"shrank below one block", [](const std::string& p) { WriteFile(p, "short"); }},
      {"became a link",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_symlink("elsewhere", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = vol_ + "big.bin";
    fs::remove(path);
    WriteFile(path, original);
    Run();
    ExpectMirrored();
    c.between(path);
    Run();
    ExpectMirrored();
    fs::remove(path);
    WriteFile(path, original);
    Run();
    ExpectMirrored();
  }
}

// What a test swaps in for a file between the walk and the read, and how it
// puts the file back as the walk saw it.
struct Swap {
  const char* name;
  std::function<void(const std::string&)> in;
  std::function<void(const std::string&)> back;
};

// The file moved aside and `make` put in its place; putting it back moves
// it home again.
Swap ReplacedBy(const char* name, std::function<void(const std::string&)> make) {
  return Swap{name,
              [make](const std::string& p) {
                fs::rename(p, p + ".walked");
                make(p);
              },
              [](const std::string& p) {
                fs::remove_all(p);
                fs::rename(p + ".walked", p);
              }};
}

std::vector<Swap> Swaps() {
  return {
      ReplacedBy("a link", [](const std::string& p) { fs::create_symlink("elsewhere", p); }),
      ReplacedBy("a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }),
      ReplacedBy("a folder", [](const std::string& p) { WriteFile(p + "/inside", "inside"); }),
      Swap{"its mode",
           [](const std::string& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); },
           [](const std::string& p) {
             fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
           }},
  };
}

// An entry that was changed after the walk and before its read, and then
// put back as the walk saw it before the next backup: whatever went to the
// service in between, the next backup leaves the service holding the entry
// as it is. The file's data changed before the walk, so it is read.
TEST_F(BackupTest, EntrySwappedBetweenWalkAndReadThenPutBackIsRightAtTheService) {
  const std::string path = vol_ + "docs/f.bin";
  const std::string small = vol_ + "docs/s.txt";
  for (const Swap& swap : Swaps()) {
    SCOPED_TRACE(swap.name);
    WriteFile(path, RandomBytes(static_cast<size_t>(2 * kB + 5), 1));
    WriteFile(small, "first");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    Run();
    ExpectMirrored();

    WriteFile(path, RandomBytes(static_cast<size_t>(3 * kB + 9), 2));
    WriteFile(small, "second, longer");
    // The backup opens the volume's database for its registration and for
    // the walk, then the read stage's: the walk is done by then.
    envp_->TreeFaults().AfterOpen(3, [&] {
      swap.in(path);
      swap.in(small);
    });
    testsupport::LogCapture log(log::LevelWarning);
    Run();
    envp_->TreeFaults().Revive();
    int changed = 0;
    for (const auto& r : log.Records()) {
      if (r.msg == "File changed while it was read, it goes again with the next backup") ++changed;
    }
    EXPECT_EQ(changed, 2);
    EXPECT_GE(model_.Backup(last_)->final.error_count(), 2);

    swap.back(path);
    swap.back(small);
    Run();
    ExpectMirrored();
  }
}

// Rounds of random changes (files that grow by several blocks, shrink
// across the one-block line or to nothing, are replaced and later put back,
// are deleted, turn into folders and back or into links; folders renamed,
// moved away and back) with the backups between them interrupted at exact
// steps: cancelled or killed after a commit (a kill is followed by the
// agent's restart, which resumes the backup at once), a hash report
// refused, a commit lost, a receipt lost, a file growing while the backup
// reads, a file rewritten in place (same size) while the backup reads, a
// file swapped for a link, a FIFO or a folder, or given another mode,
// between the walk and the read and put back right after, or the backup
// killed while the service applies a request and then, before the agent
// resumes, whatever was stashed put back as it was. After every backup that
// ran without a fault or was resumed after a kill, and after a last
// quiet one, the service's copy equals the source byte for byte.
// Seeded and deterministic in what it does; STROVA_SOAK_ROUNDS runs more
// rounds than the few of a normal test run, STROVA_SOAK_SEED other ones.
TEST_F(BackupTest, SoakOfRandomChangesAndInterruptions) {
  int rounds = 25;
  if (const char* env = std::getenv("STROVA_SOAK_ROUNDS")) rounds = std::max(1, std::atoi(env));
  uint64_t soak_seed = 5;
  if (const char* env = std::getenv("STROVA_SOAK_SEED")) soak_seed = std::strtoull(env, nullptr, 10);
  std::mt19937_64 rng(soak_seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  uint32_t seed = 1;
  auto bytes = [&](size_t n) { return RandomBytes(n, seed++); };
  testsupport::TempDir stash("soak-stash");
  int stashed = 0;
  // What a later round puts back: the stashed original and where it goes.
  std::vector<std::pair<std::string, std::string>> put_back;

  auto list = [&](bool files) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(vol_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), vol_).string();
      if (rel == ".strova") {
        it.disable_recursion_pending();
        continue;
      }
      const bool link = it->is_symlink();
      if (files ? (!link && it->is_regular_file()) : (!link && it->is_directory())) out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto add_file = [&] {
    std::vector<std::string> dirs = list(false);
    dirs.push_back(vol_);
    const std::string dir = dirs[pick(dirs.size())];
    WriteFile(dir + "/n" + std::to_string(seed), bytes(pick(4) == 0 ? pick(100) : pick(static_cast<size_t>(5 * kB))));
  };
  for (int i = 0; i < 12; ++i) add_file();
  WriteFile(vol_ + "proj/a/x.bin", bytes(static_cast<size_t>(3 * kB + 1)));
  WriteFile(vol_ + "proj/b.txt", bytes(10));
  Run();
  ExpectMirrored();

  auto change = [&] {
    std::vector<std::string> files = list(true);
    std::vector<std::string> dirs = list(false);
    const size_t op = pick(10);
    if (files.empty() || op == 0) return add_file();
    const std::string f = files[pick(files.size())];
    const uint64_t size = fs::file_size(f);
    switch (op) {
      case 1: {  // grows by several blocks
        std::ofstream(f, std::ios::binary | std::ios::app) << bytes(static_cast<size_t>((2 + pick(3)) * kB + pick(100)));
        break;
      }
      case 2:  // across the one-block line, either way
        WriteFile(f, bytes(size > static_cast<uint64_t>(kB) ? 1 + pick(static_cast<size_t>(kB))
                                                          : static_cast<size_t>(kB) + 1 + pick(static_cast<size_t>(3 * kB))));
        break;
      case 3:
        fs::resize_file(f, 0);
        break;
      case 4: {  // replaced by another of its size; put back later
        const std::string keep = stash.path() + "/" + std::to_string(++stashed);
        fs::rename(f, keep);
        WriteFile(f, bytes(static_cast<size_t>(size)));
        put_back.emplace_back(keep, f);
        break;
      }
      case 5:
        fs::remove(f);
        break;
      case 6: {  // a folder renamed, or moved away and put back later
        if (dirs.empty()) return add_file();
        const std::string d = dirs[pick(dirs.size())];
        if (pick(2) == 0) {
          fs::rename(d, fs::path(d).parent_path() / ("r" + std::to_string(seed++)));
        } else {
          const std::string keep = stash.path() + "/" + std::to_string(++stashed);
          fs::rename(d, keep);
          put_back.emplace_back(keep, d);
        }
        break;
      }
      case 7: {  // file -> folder (-> file again later)
        const std::string keep = stash.path() + "/" + std::to_string(++stashed);
        fs::rename(f, keep);
        WriteFile(f + "/inside", bytes(pick(1000)));
        put_back.emplace_back(keep, f);
        break;
      }
      case 8:
        fs::remove(f);
        fs::create_symlink("target-" + std::to_string(seed++), f);
        break;
      default:
        add_file();
    }
  };
  auto put_back_all = [&] {
    for (const auto& [keep, path] : put_back) {
      std::error_code ec;
      // Its folder may have become a file since: then it stays away.
      fs::create_directories(fs::path(path).parent_path(), ec);
      if (ec) continue;
      if (fs::exists(fs::symlink_status(path))) fs::remove_all(path);
      fs::rename(keep, path);
    }
    put_back.clear();
  };

  enum Fault {
    kNone,
    kCancel,
    kKill,
    kHashRefused,
    kCommitLost,
    kReceiptLost,
    kGrowsWhileRead,
    kRewrittenWhileRead,
    kSwappedBeforeRead,
    kKillInFlight,
    kFaults
  };
  const std::vector<Swap> swaps = Swaps();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    if (pick(2) == 0) put_back_all();
    for (size_t n = 1 + pick(4); n > 0; --n) change();
    const Fault fault = static_cast<Fault>(pick(kFaults));
    auto [ctx, cancel] = WithCancel(Background());
    timings_.send_wait = [](const Ctx&, Duration) { return false; };
    const int nth = 1 + static_cast<int>(pick(2));
    std::string grows;
    // Put back as the walk saw it once the backup is over.
    std::function<void()> swap_back;
    switch (fault) {
      case kCancel:
      case kKill:
        envp_->TreeFaults().StopAfterCommit(
            nth, cancel, fault == kKill ? testsupport::TreeDatabaseFaults::Stop::kKill
                                        : testsupport::TreeDatabaseFaults::Stop::kCancel);
        break;
      case kHashRefused:
        model_.FailVolumeHash(nth);
        break;
      case kCommitLost:
        envp_->TreeFaults().FailCommit(nth);
        break;
      case kReceiptLost:
        model_.LoseReceiptAfter(nth);
        break;
      case kKillInFlight:
        // Killed while the service applies a request, before its receipt
        // and acknowledgement.
        model_.BeforeRequest([this, nth, cancel = cancel, count = 0](const datatransport::SendFilesRequest&) mutable {
          if (++count == nth) envp_->TreeFaults().Kill(cancel);
        });
        break;
      case kGrowsWhileRead: {
        std::vector<std::string> files = list(true);
        if (!files.empty()) grows = files[pick(files.size())];
        model_.BeforeRequest([grows, extra = bytes(static_cast<size_t>(2 * kB + 3)), done = false](
                                 const datatransport::SendFilesRequest&) mutable {
          if (done || grows.empty()) return;
          done = true;
          std::ofstream(grows, std::ios::binary | std::ios::app) << extra;
        });
        break;
      }
      case kRewrittenWhileRead: {
        // Same size, new bytes, a later modification time.
        std::vector<std::string> files = list(true);
        if (files.empty()) break;
        const std::string f = files[pick(files.size())];
        // Changed before the walk, so that this backup reads it.
        std::ofstream(f, std::ios::binary | std::ios::app) << bytes(1 + pick(static_cast<size_t>(2 * kB)));
        model_.BeforeRequest([f, size = static_cast<size_t>(fs::file_size(f)), s = seed++, done = false](
                                 const datatransport::SendFilesRequest&) mutable {
          if (done) return;
          done = true;
          const auto when = fs::last_write_time(f) + std::chrono::seconds(1);
          WriteFile(f, RandomBytes(size, s));
          fs::last_write_time(f, when);
        });
        break;
      }
      case kSwappedBeforeRead: {
        std::vector<std::string> files = list(true);
        if (files.empty()) break;
        const std::string f = files[pick(files.size())];
        std::ofstream(f, std::ios::binary | std::ios::app) << bytes(1 + pick(static_cast<size_t>(2 * kB)));
        const Swap& swap = swaps[pick(swaps.size())];
        auto swapped = std::make_shared<bool>(false);
        envp_->TreeFaults().AfterOpen(3, [f, &swap, swapped] {
          swap.in(f);
          *swapped = true;
        });
        swap_back = [f, &swap, swapped] {
          if (*swapped) swap.back(f);
        };
        break;
      }
      default:
        break;
    }
    Error err = Attempt(ctx);
    if (swap_back) swap_back();
    envp_->TreeFaults().Revive();
    model_.FailVolumeHash(0);
    model_.LoseReceiptAfter(0);
    model_.BeforeRequest(nullptr);
    if (fault == kKill) {
      // The agent starts again and resumes the backup before anything else
      // changes.
      err = Attempt();
      EXPECT_FALSE(err) << err.Text();
      ExpectMirrored();
    } else if (fault == kKillInFlight) {
      // What was stashed comes back as it was before the agent resumes,
      // whatever of its changes the service already holds.
      put_back_all();
      err = Attempt();
      EXPECT_FALSE(err) << err.Text();
      ExpectMirrored();
    } else if (fault == kNone || fault == kReceiptLost) {
      EXPECT_FALSE(err) << err.Text();
      ExpectMirrored();
    }
    timings_.send_wait = nullptr;
  }
  put_back_all();
  Run();
  ExpectMirrored();
}

}  // namespace
}  // namespace strova::tasks
