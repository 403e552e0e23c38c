// What each volume's backup does on its own, through whole backups against
// the test peer's storage model: the walk's unreadable entries counted, the
// tree-hash migration reported once, a full volume's statistics started
// anew, the snapshot missing, and a volume that is unmounted or fills up
// stopping alone.
#include "agent/backup/volume_backup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/backup/backup_stats.h"
#include "security/auth/tokens.h"
#include "testsupport/backup_fixture.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tasks {
namespace {

namespace fs = std::filesystem;
using testsupport::RandomBytes;
using testsupport::WriteFile;

constexpr int64_t kB = tree::NODE_BLOCK_SIZE;

class VolumeBackupTest : public testsupport::BackupFixture {};

// Every entry a backup leaves out is an error of that backup.
TEST_F(VolumeBackupTest, EntriesTheWalkCannotReadAreCountedErrors) {
  WriteFile(vol_ + "ok.txt", "fine");
  const std::vector<std::string> names = {"bad\xff.txt", "back\\slash.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    WriteFile(vol_ + name, "a name the service cannot carry");
    Run();
    EXPECT_EQ(model_.Backup(last_)->final.error_count(), 1);
    EXPECT_FALSE(model_.FileBytes("vol-1", mount_ + "/ok.txt").err);
    fs::remove(vol_ + name);
  }
}

TEST_F(VolumeBackupTest, PendingHashMigrationIsReportedOnce) {
  WriteFile(vol_ + "a.txt", "alpha");
  Run();
  // An older agent's database: the migration flag set, and the storage
  // service holding the tree hash of the older definition.
  std::string old_hash;
  {
    auto [db, err] = envp_->env().open_tree_database(vol_, {});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(db->SetValue(tree::kMigrateHashKey, "true"));
    old_hash = db->GetTreeHash().value;
    EXPECT_FALSE(db->Close());
    auto [storage, serr] = connector_->CreateStorageClient(peer_->Address());
    ASSERT_FALSE(serr) << serr.Text();
    datatransport::UpdateVolumeHashRequest q;
    q.set_backup_uuid(last_);
    q.add_volumes()->set_guid("vol-1");
    q.mutable_volumes(0)->set_hash(old_hash);
    ASSERT_FALSE(storage->UpdateVolumeHash(auth::AddStorageTokenToContext(Background(), model_.IssueToken(last_)), q).err);
    EXPECT_FALSE(storage->Close());
  }
  Run();
  EXPECT_EQ(model_.Backup(last_)->Types.at("vol-1"), datatransport::INCREMENTAL);
  auto [db, err] = envp_->env().open_tree_database(vol_, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(db->GetTreeHashMigrationPending().value);
  std::string new_hash = db->GetTreeHash().value;
  EXPECT_FALSE(db->Close());
  EXPECT_NE(new_hash, old_hash);
  EXPECT_EQ(model_.Volume("vol-1")->accepted_hash, new_hash);
  // Reported once: the next backup finds the volume unchanged and in step.
  int64_t applied = model_.RequestsApplied();
  size_t reports = peer_->Calls("/datatransport.DataStorage/UpdateVolumeHash").size();
  Run();
  EXPECT_EQ(model_.Backup(last_)->Types.at("vol-1"), datatransport::INCREMENTAL);
  EXPECT_EQ(model_.RequestsApplied(), applied);
  EXPECT_EQ(peer_->Calls("/datatransport.DataStorage/UpdateVolumeHash").size(), reports);
}

// A resumed backup that the storage service takes in full on one volume
// (it no longer holds what the interrupted attempt sent there) counts that
// volume from zero; a volume it takes incrementally keeps what the earlier
// attempt already processed.
TEST_F(VolumeBackupTest, ResumedFullVolumeRestartsItsStatistics) {
  // vol-1: data and one entry the walk cannot read (one error per walk).
  WriteFile(vol_ + "a.bin", RandomBytes(2 * kB + 5, 1));
  WriteFile(vol_ + "d/b.txt", "beta");
  WriteFile(vol_ + "bad\xff.txt", "a name that is not UTF-8");
  const std::string other = envp_->AddVolume("vol-2");
  WriteFile(other + "c.bin", RandomBytes(kB + 7, 2));
  auto stats_of = [&](const std::string& mount) {
    auto [db, err] = envp_->env().open_tree_database(mount, {});
    EXPECT_FALSE(err) << err.Text();
    bool found = false;
    helpers::BackupStats s = helpers::GetBackupStats(last_, *db, &found).value;
    EXPECT_FALSE(db->Close());
    EXPECT_TRUE(found) << mount;
    return s;
  };

  // Both volumes are processed and acknowledged, then the storage completion
  // fails: the backup stays unfinished.
  const std::string kFinalize = "/datatransport.DataStorage/FinalizeBackup";
  peer_->FailWith(kFinalize, grpc::Status(grpc::StatusCode::UNAVAILABLE, "completion not stored"));
  Error err = Attempt();
  ASSERT_TRUE(err);
  ASSERT_FALSE(stored_.empty());
  const std::string id = stored_;
  const helpers::BackupStats first1 = stats_of(vol_);
  const helpers::BackupStats first2 = stats_of(other);
  ASSERT_GT(first1.ProcessedFiles, 0u);
  ASSERT_EQ(first1.ProcessedBytes, first1.TotalBytes);
  ASSERT_EQ(first1.ErrorCount, 1u);
  ASSERT_GT(first2.ProcessedFiles, 0u);

  // The storage service's tree hash of vol-1 no longer matches: it answers
  // FULL for vol-1 and INCREMENTAL for vol-2 on the resume.
  {
    auto [storage, serr] = connector_->CreateStorageClient(peer_->Address());
    ASSERT_FALSE(serr) << serr.Text();
    datatransport::UpdateVolumeHashRequest q;
    q.set_backup_uuid(id);
    q.add_volumes()->set_guid("vol-1");
    q.mutable_volumes(0)->set_hash("not the volume's hash");
    ASSERT_FALSE(storage->UpdateVolumeHash(auth::AddStorageTokenToContext(Background(), model_.IssueToken(id)), q).err);
    EXPECT_FALSE(storage->Close());
  }
  peer_->FailWith(kFinalize, grpc::Status::OK);
  Run();
  EXPECT_EQ(last_, id);
  auto backup = model_.Backup(id);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->resumes, 1);
  EXPECT_EQ(backup->Types.at("vol-1"), datatransport::FULL);
  EXPECT_EQ(backup->Types.at("vol-2"), datatransport::INCREMENTAL);
  ExpectMirrored({"bad\xff.txt"});

  // vol-1 went again from an empty tree database: the same counts as the
  // first attempt, not their double; its one error is counted once.
  const helpers::BackupStats again1 = stats_of(vol_);
  EXPECT_EQ(again1.TotalFiles, first1.TotalFiles);
  EXPECT_EQ(again1.ProcessedFiles, first1.ProcessedFiles);
  EXPECT_EQ(again1.TotalBytes, first1.TotalBytes);
  EXPECT_EQ(again1.ProcessedBytes, first1.ProcessedBytes);
  EXPECT_EQ(again1.SentBytes, first1.SentBytes);
  EXPECT_EQ(again1.ErrorCount, 1u);
  // vol-2 had nothing left to send: its counts continue unchanged.
  const helpers::BackupStats again2 = stats_of(other);
  EXPECT_EQ(again2.TotalFiles, first2.ProcessedFiles);
  EXPECT_EQ(again2.ProcessedFiles, first2.ProcessedFiles);
  EXPECT_EQ(again2.TotalBytes, first2.ProcessedBytes);
  EXPECT_EQ(again2.ProcessedBytes, first2.ProcessedBytes);
  EXPECT_EQ(again2.SentBytes, first2.SentBytes);
  EXPECT_EQ(again2.ErrorCount, 0u);
  // The control completion sums both records.
  EXPECT_TRUE(backup->control_finalized);
  EXPECT_EQ(backup->final.file_count(), static_cast<int64_t>(again1.TotalFiles + again2.TotalFiles));
  EXPECT_EQ(backup->final.selection_size_bytes(), static_cast<int64_t>(first1.TotalBytes + first2.TotalBytes));
  EXPECT_EQ(backup->final.actual_sent_size_bytes(), static_cast<int64_t>(first1.SentBytes + first2.SentBytes));
  EXPECT_EQ(backup->final.error_count(), 1);
}

// Volumes on file systems of their own (tmpfs) mounted at the listed
// folders, unmounted by the test while the backup runs. Skipped where the
// test may not mount.
class UnmountedVolumeTest : public VolumeBackupTest {
 protected:
  // The folders mounted by the test. Shared with the storage model's hook,
  // which unmounts on a server thread that the base fixture stops only after
  // this fixture's own members are gone.
  struct Mounts {
    std::mutex mu;
    std::vector<std::string> folders;  // guarded by mu
  };

  void TearDown() override {
    std::lock_guard lock(mounts_->mu);
    for (const std::string& m : mounts_->folders) (void)::umount2(m.c_str(), MNT_DETACH);
    mounts_->folders.clear();
  }

  // Mounts a fresh tmpfs at the volume folder `mount`; false where mounting
  // is not allowed.
  bool Mount(const std::string& mount, const std::string& size = "64m") {
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("strova-test", mount.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    std::lock_guard lock(mounts_->mu);
    mounts_->folders.push_back(mount);
    return true;
  }

  // Unmounts it as `umount` does, or as `umount -l` when `lazy` (or when
  // something still holds it).
  static void Unmount(Mounts& mounts, const std::string& mount, bool lazy) {
    std::lock_guard lock(mounts.mu);
    if (lazy || ::umount2(mount.c_str(), 0) != 0) {
      EXPECT_EQ(::umount2(mount.c_str(), MNT_DETACH), 0) << mount;
    }
    std::erase(mounts.folders, mount);
  }

  // Unmounts `mount` when the storage service receives the first request of
  // the volume `guid`.
  void UnmountAtFirstRequestOf(const std::string& guid, const std::string& mount, bool lazy) {
    model_.BeforeRequest([mounts = mounts_, guid, mount, lazy, once = std::make_shared<std::atomic<bool>>(false)](
                             const datatransport::SendFilesRequest& req) {
      if (req.volume_uuid() == guid && !once->exchange(true)) Unmount(*mounts, mount, lazy);
    });
  }

  std::shared_ptr<Mounts> mounts_ = std::make_shared<Mounts>();
};

TEST_F(UnmountedVolumeTest, VolumeUnmountedBeforeItsTurnFailsAloneAndGetsNoNewDatabase) {
  const std::string other = envp_->AddVolume("vol-2");
  if (!Mount(other)) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  WriteFile(vol_ + "a.txt", "alpha");
  WriteFile(other + "b.txt", "beta");
  // vol-2 is listed, registered with its tree hash, then unmounted while
  // vol-1 is being sent.
  UnmountAtFirstRequestOf("vol-1", other, /*lazy=*/false);
  Run();
  auto backup = model_.Backup(last_);
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->control_finalized);
  EXPECT_EQ(backup->Types.at("vol-2"), datatransport::FULL);
  EXPECT_EQ(backup->final.error_count(), 1);
  ExpectMirrored();
  auto gone = model_.Volume("vol-2");
  EXPECT_TRUE(!gone || gone->entries.empty());
  // The folder left behind is not taken for the volume.
  EXPECT_TRUE(fs::is_empty(other));
}

TEST_F(UnmountedVolumeTest, VolumeUnmountedDuringItsBackupStopsAndFailsAlone) {
  const std::string other = envp_->AddVolume("vol-2");
  if (!Mount(other)) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  WriteFile(vol_ + "a.txt", "alpha");
  for (int i = 0; i < 12; ++i) WriteFile(other + "f/" + std::to_string(i), RandomBytes(4 * kB - 600, i));
  timings_.progress_interval = std::chrono::milliseconds(1);
  UnmountAtFirstRequestOf("vol-2", other, /*lazy=*/true);
  Run();
  auto backup = model_.Backup(last_);
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->control_finalized);
  EXPECT_GE(backup->final.error_count(), 1);
  ExpectMirrored();
  // Nothing of the agent's appears in the folder left behind: no tree
  // database for a volume that is not there.
  EXPECT_TRUE(fs::is_empty(other));
}

// A volume that fills up during its backup (the first request has arrived,
// then nothing more fits on it): its own state (the record of the next
// request, the next acknowledged batch) cannot be written. Its backup ends
// at once with an error that names the volume and the file, instead of
// retrying for as long as the backup runs, and the next volume is backed up
// all the same; once there is space again, the next backup takes the
// volume whole. The volume fills up for real (a small tmpfs, where it can
// be mounted), or its tree database's writes fail as they would.
TEST_F(UnmountedVolumeTest, VolumeThatFillsUpEndsAloneAndTheOthersGoOn) {
  enum class Fill { kTmpfs, kInjected };
  for (Fill fill : {Fill::kTmpfs, Fill::kInjected}) {
    SCOPED_TRACE(fill == Fill::kTmpfs ? "tmpfs" : "injected");
    FreshVolume("vol-1");
    if (fill == Fill::kTmpfs && !Mount(vol_, "24m")) {
      std::cerr << "mounting a tmpfs is not allowed here: " << std::strerror(errno) << "\n";
      continue;
    }
    const std::string other = envp_->AddVolume("vol-2");
    for (int i = 0; i < 20; ++i) WriteFile(vol_ + "f/" + std::to_string(i), RandomBytes(4 * kB - 600, i));
    for (int i = 0; i < 6; ++i) WriteFile(other + "g/" + std::to_string(i), RandomBytes(3000, 50 + i));
    const std::string filler = vol_ + "filler";
    model_.BeforeRequest([filler, fill, faults = &envp_->TreeFaults(), volume = vol_,
                          once = std::make_shared<std::atomic<bool>>(false)](const datatransport::SendFilesRequest& req) {
      if (req.volume_uuid() != "vol-1" || once->exchange(true)) return;
      if (fill == Fill::kInjected) {
        faults->Fill(volume);
        return;
      }
      std::ofstream f(filler, std::ios::binary);
      const std::string chunk(1 << 16, 'x');
      while (f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
      }
    });
    // Retries wait for nothing here: the bound is the test's own.
    timings_.send_wait = [](const Ctx& ctx, Duration) { return ctx->Done(); };
    auto [ctx, release] = WithTimeout(Background(), std::chrono::seconds(60));
    testsupport::LogCapture logs;
    Error err = Attempt(ctx);
    release();
    model_.BeforeRequest(nullptr);
    timings_.send_wait = nullptr;
    ASSERT_FALSE(err) << err.Text();
    auto backup = model_.Backup(last_);
    ASSERT_TRUE(backup);
    EXPECT_TRUE(backup->control_finalized);
    EXPECT_GE(backup->final.error_count(), 1);
    int left_out = 0;
    for (const auto& r : logs.Records()) {
      if (r.msg != "Volume is left out of this backup") continue;
      ++left_out;
      EXPECT_EQ(r.Value("guid"), "vol-1");
      const std::string e = r.Value("error");
      EXPECT_NE(e.find("database or disk is full"), std::string::npos) << e;
      EXPECT_NE(e.find(mount_ + "/.strova/"), std::string::npos) << e;
    }
    EXPECT_EQ(left_out, 1) << logs.Text();
    {
      // The other volume is whole at the service.
      const std::string guid = guid_, vol = vol_, mount = mount_;
      guid_ = "vol-2";
      vol_ = other;
      mount_ = fs::path(other).lexically_normal().string();
      if (mount_.size() > 1 && mount_.back() == '/') mount_.pop_back();
      ExpectMirrored();
      guid_ = guid;
      vol_ = vol;
      mount_ = mount;
    }

    // Space again: the next backup takes the volume whole.
    fs::remove(filler);
    envp_->TreeFaults().Revive();
    Run();
    ExpectMirrored();
    if (fill == Fill::kTmpfs) Unmount(*mounts_, vol_, /*lazy=*/false);
  }
}

class NoSnapshotTest : public VolumeBackupTest {
 protected:
  NoSnapshotTest() { script_.fail["InitializeForBackup"] = platform::vss::E_ACCESSDENIED; }
};

TEST_F(NoSnapshotTest, LiveVolumeIsReadAndTheErrorCounted) {
  WriteFile(vol_ + "a.txt", "alpha");
  Run();
  ExpectMirrored();
  EXPECT_EQ(model_.Backup(last_)->final.error_count(), 1);
  auto [db, err] = envp_->env().open_tree_database(vol_, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(helpers::GetBackupStats(last_, *db).value.ErrorCount, 1u);
  EXPECT_FALSE(db->Close());
}

}  // namespace
}  // namespace strova::tasks
