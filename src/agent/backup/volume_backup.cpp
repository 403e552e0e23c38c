#include "agent/backup/volume_backup.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/backup/acknowledge_stage.h"
#include "agent/backup/backup_stats.h"
#include "agent/backup/progress_report.h"
#include "agent/backup/read_stage.h"
#include "agent/rpc/scope_guards.h"
#include "agent/backup/send_stage.h"
#include "agent/rpc/storage_token.h"
#include "agent/backup/volume_hash.h"
#include "agent/backup/volume_job.h"
#include "log/log.h"
#include "sinkkit/wait_group.h"
#include "tree/build_tree.h"
#include "tree/sqlite_tree_data_provider.h"
#include "tree/unacknowledged.h"

namespace strova::tasks {

namespace {

std::string BackupTypeName(datatransport::BackupType t) {
  switch (t) {
    case datatransport::FULL:
      return "FULL";
    case datatransport::INCREMENTAL:
      return "INCREMENTAL";
    case datatransport::IGNORE:
      return "IGNORE";
    default:
      return datatransport::BackupType_Name(t);
  }
}

// Stops a volume's work once the volume is no longer mounted where the
// volume list found it, with one warning. Checked from the progress ticker's
// thread and the volume's own.
class MountWatch {
 public:
  MountWatch(const filesystem::Volume& volume, CancelFunc cancel)
      : volume_(volume), cancel_(std::move(cancel)) {}

  // The volume's unmount error (cancelling its work the first time), or none.
  Error Check() {
    Error err = filesystem::CheckVolumeMounted(volume_);
    if (err && !vanished_.exchange(true)) {
      log::Warn("Volume is no longer mounted, stopping its backup", "guid", volume_.GUID, "mountpoint",
                volume_.Mountpoint, "error", err);
      cancel_();
    }
    return err;
  }

 private:
  const filesystem::Volume& volume_;
  const CancelFunc cancel_;
  std::atomic<bool> vanished_{false};
};

// Writes the errors a volume's stages counted into its record when the
// volume's processing ends, however it ends.
struct FlushErrorsOnExit {
  const std::string& backupID;
  tree::VolumeIndexProvider& db;
  helpers::ErrorCounter& errors;
  ~FlushErrorsOnExit() { helpers::FlushBackupErrors(backupID, db, errors); }
};

// The first error with which a stage ended its volume's backup
// (VolumeStop), and the cancellation of the volume's work that goes with it.
class VolumeFailure {
 public:
  explicit VolumeFailure(CancelFunc cancel) : cancel_(std::move(cancel)) {}

  void Stop(const Error& err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err_) err_ = err;
    }
    cancel_();
  }
  Error Err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  const CancelFunc cancel_;
  mutable std::mutex mu_;
  Error err_;
};

// A volume's tree as walked, and its changes; the changes point into it.
struct VolumeScan {
  tree::NodePtr root;
  tree::ChangeList changes;
};

// One volume's run through its backup.
class VolumeBackup {
 public:
  explicit VolumeBackup(const BackupScope& scope) : scope_(scope) {}

  // One volume of the backup, from its tree database to its stages' end.
  // *unusable is set when the volume's tree database cannot be opened.
  Error Run(const filesystem::Volume& volume, int32_t index, datatransport::BackupType type, bool* unusable) {
    const VolumeJob job = JobOf(volume);
    const TreeOpener open_tree = VolumeTreeOpener(scope_.env, volume);

    // The volume's own context: a volume that disappears stops its stages
    // without stopping the backup.
    std::pair<Ctx, CancelFunc> volume_scope = WithCancel(scope_.backup_context);
    const Ctx volume_context = volume_scope.first;
    CancelOnExit cancel_volume{volume_scope.second};
    stage_context_ = volume_context;
    MountWatch mounted(volume, volume_scope.second);

    helpers::ErrorCounter errors;
    ProgressReport report(ReportParams(volume, index, open_tree, errors));
    // Each report first makes sure that the volume is still there.
    ProgressTicker updater(scope_.backup_context, scope_.timings.progress_interval,
                           [&report, &mounted](const Ctx& c) {
                             if (mounted.Check()) return;
                             report.Report(c);
                           });

    log::Info("Starting processing volume", "guid", volume.GUID, "mountpoint", volume.Mountpoint, "backup",
              BackupTypeName(type));

    auto [db, oerr] = open_tree(volume.Mountpoint);
    if (oerr) {
      *unusable = true;
      return Wrap(oerr, "failed to create volume tree data provider - ");
    }
    Closer<tree::VolumeIndexProvider> close_db{db.get()};
    // Whatever the stages counted reaches the record however the volume ends.
    FlushErrorsOnExit flush_errors{scope_.request.BackupID, *db, errors};

    // A volume the storage service does not take this time.
    if (type != datatransport::FULL && type != datatransport::INCREMENTAL) return {};
    if (Error err = PrepareTree(job, type, *db)) return err;

    std::unique_ptr<filesystem::FilesystemReader> reader = OpenReader(volume, errors);
    // Closed (the snapshot released) after the stages have ended.
    Closer<filesystem::FilesystemReader> close_reader{reader.get()};
    log::Debug("Volume filesystem reader is created", "guid", volume.GUID);

    // The tree and its change list outlive the stages below: the bundles
    // refer to their nodes.
    auto [scan, serr] = ScanVolume(volume_context, volume, *reader, *db, mounted, errors);
    if (serr) return serr;
    AddAttemptToStats(scan.changes.changes, *db);
    report.SetChangeCount(scan.changes.changes.size());

    log::Info("Sending volume changes", "guid", volume.GUID, "mountpoint", volume.Mountpoint);
    if (!scan.changes.changes.empty()) {
      if (Error err = tree::ExpectSentRecord(*db)) return Wrap(err, "failed to stamp the record of sent bundles - ");
    }
    // The stages are joined before anything above is released.
    VolumeFailure failure(volume_scope.second);
    if (Error err = RunStages(job, *reader, scan.changes.changes, errors, open_tree, failure)) return err;
    if (Error err = tree::SettleSentRecord(*db)) {
      // The record stays expected, and is still there to be read.
      log::Debug("Failed to settle the record of sent bundles", "guid", volume.GUID, "error", err);
    }

    // The stages end quietly when the backup is stopped or the volume went
    // away meanwhile; neither is a processed volume.
    if (Error err = scope_.backup_context->Err()) return err;
    if (Error err = failure.Err()) return err;
    return mounted.Check();
  }

 private:
  ProgressReportParams ReportParams(const filesystem::Volume& volume, int32_t index, const TreeOpener& open_tree,
                                    const helpers::ErrorCounter& errors) const {
    ProgressReportParams params;
    params.Volume = volume;
    params.BackupID = scope_.request.BackupID;
    params.volume_count = scope_.volume_count;
    params.volume_index = index;
    params.notifier = &scope_.notifier;
    params.Commander = &scope_.Commander;
    params.backup_cancel = scope_.backup_cancel;
    params.open_tree = open_tree;
    params.errors = &errors;
    params.Interval = scope_.timings.progress_interval;
    params.call_timeout = scope_.timings.call_timeout;
    if (scope_.env.now) params.now = scope_.env.now;
    return params;
  }

  // A full backup starts from an empty tree database; an incremental one
  // first marks what an earlier attempt sent and never settled (it may
  // have been killed before it could); a pending tree-hash migration is
  // reported once, before the database moves on.
  Error PrepareTree(const VolumeJob& job, datatransport::BackupType type, tree::VolumeIndexProvider& db) {
    if (type == datatransport::FULL) {
      Error err = db.WithTransaction([&] { return tree::ResetIndex(scope_.backup_context, db); });
      if (err) return Wrap(err, "failed to delete volume tree - ");
      // The full backup sends everything the records name anyway.
      err = db.ForgetSent(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (err) return Wrap(err, "failed to forget sent bundles - ");
    } else if (Error err = tree::MarkRecordedUnacknowledged(db)) {
      return Wrap(err, "failed to mark unacknowledged entries - ");
    }
    if (Error err = MigrateTreeHash(job, db)) return Wrap(err, "failed to migrate volume hash - ");
    return {};
  }

  // A snapshot of the volume, so that the backup sees one moment of it;
  // without one the live volume is read, and that counts as an error.
  std::unique_ptr<filesystem::FilesystemReader> OpenReader(const filesystem::Volume& volume,
                                                           helpers::ErrorCounter& errors) const {
    auto [snap, rerr] = scope_.env.OpenSnapshotReader(volume.Mountpoint);
    if (!rerr) return std::move(snap);
    log::Warn("Falling back to snapshotless reader, got error on vss reader creation", "error", rerr);
    errors.Add();
    return filesystem::CreateSnapshotlessFilesystemReader(volume.Mountpoint, volume.root);
  }

  // The volume's tree as it is now and what changed since the last
  // acknowledged state. Entries the walk could not read count as errors of
  // this backup. A tree read after the volume went away would make every
  // file look removed, so the comparison runs only while it is mounted.
  Result<VolumeScan> ScanVolume(const Ctx& ctx, const filesystem::Volume& volume,
                                filesystem::FilesystemReader& reader, tree::VolumeIndexProvider& db,
                                MountWatch& mounted, helpers::ErrorCounter& errors) const {
    tree::PathFilter filter =
        scope_.request.CreatePathFilter(volume.Mountpoint, scope_.env.registry_root, scope_.agent_folders);
    int64_t read_errors = 0;
    VolumeScan scan;
    auto [root, berr] = tree::BuildTree(ctx, reader, &filter, &read_errors);
    if (Error gone = mounted.Check()) return gone;
    if (berr) return Wrap(berr, "failed to build filesystem tree - ");
    if (read_errors > 0) errors.Add(static_cast<uint64_t>(read_errors));
    log::Debug("Filesystem tree built", "children", root->Children.size());
    scan.root = std::move(root);
    auto [changes, cmperr] = tree::CompareTree(ctx, scan.root.get(), db);
    if (cmperr) return Wrap(cmperr, "failed to compare filesystem tree - ");
    log::Debug("Volume changes built", "changes", changes.changes.size());
    scan.changes = std::move(changes);
    return scan;
  }

  // What this attempt adds to the volume's statistics: a resumed backup
  // counts the changes still to send on top of what it already sent.
  void AddAttemptToStats(const std::vector<tree::Change>& changes, tree::VolumeIndexProvider& db) const {
    helpers::BackupStats resume;
    resume.BackupID = scope_.request.BackupID;
    resume.TotalFiles = changes.size();
    for (const tree::Change& c : changes) {
      if (!c.Type.IsDeleted()) resume.TotalBytes += c.Node->Size;
    }
    helpers::ResumeBackupStats(resume, db);
  }

  // Reported with the approval's token. A report on the wire at a stop may
  // still be answered within the grace (acknowledge_stage.h).
  Error MigrateTreeHash(const VolumeJob& job, tree::VolumeIndexProvider& db) {
    return db.WithTransaction([&]() -> Error {
      auto [pending, perr] = db.GetTreeHashMigrationPending();
      if (perr) return perr;
      if (!pending) return {};
      log::Info("Volume tree hash migration is pending, sending request", "mountpoint", job.Mountpoint);
      if (Error err = db.ClearTreeHashMigrationPending()) return err;
      auto [hash, herr] = db.GetTreeHash();
      if (herr) return herr;
      if (Error err = db.SetValue(tree::kAcceptedHashKey, hash)) return err;
      if (Error err = db.WriteOut()) return err;
      if (Error err = scope_.backup_context->Err()) return err;
      auto [calls, release] = WithGrace(scope_.backup_context, scope_.timings.stop_grace);
      CancelOnExit release_calls{release};
      if (Error err = SendVolumeHash(calls, scope_.storage, job, hash, scope_.timings.call_timeout)) return err;
      log::Info("Volume hash migration is completed", "mountpoint", job.Mountpoint);
      return {};
    });
  }

  // The volume's job as its stages see it.
  VolumeJob JobOf(const filesystem::Volume& volume) const {
    VolumeJob job;
    job.AgentID = scope_.request.AgentID;
    job.EncryptionKey = scope_.request.EncryptionKey;
    job.BackupID = scope_.request.BackupID;
    job.volume_guid = volume.GUID;
    job.Mountpoint = volume.Mountpoint;
    job.storage_token = scope_.request.AccessToken;
    job.StorageHost = scope_.request.StorageHost;
    job.CommanderHost = scope_.request.CommanderHost;
    return job;
  }

  Error RunStages(const VolumeJob& job, filesystem::FilesystemReader& reader,
                  const std::vector<tree::Change>& changes, helpers::ErrorCounter& errors,
                  const TreeOpener& open_tree, VolumeFailure& failure) {
    const VolumeStop stop = [&failure](const Error& err) { failure.Stop(err); };
    sinkkit::WaitGroup wg;
    // A stage that cannot start stops those already running.
    auto fail = [&](const Error& err) {
      scope_.backup_cancel();
      wg.Wait();
      return err;
    };

    auto [readOut, rerr] = CreateReadPipe(stage_context_, wg, job, reader, changes, open_tree, errors);
    if (rerr) return Wrap(rerr, "failed to create read pipe - ");

    SendOptions send;
    send.open_tree = open_tree;
    send.Wait = scope_.timings.send_wait;
    send.op_timeout = scope_.timings.call_timeout;
    send.stop_volume = stop;
    auto [sendOut, serr] = CreateSendPipe(stage_context_, wg, readOut, job, reader, scope_.connector, errors, send);
    if (serr) return fail(Wrap(serr, "failed to create send pipe - "));

    AcknowledgeOptions ack;
    ack.open_tree = open_tree;
    ack.renew_token = &getStorageToken;
    ack.call_timeout = scope_.timings.call_timeout;
    ack.stop_grace = scope_.timings.stop_grace;
    ack.unstored_hashes = scope_.env.unstored_hashes.get();
    ack.stop_volume = stop;
    if (Error err = CreateAcknowledgePipe(stage_context_, wg, sendOut, job, scope_.connector, errors, ack)) {
      return fail(Wrap(err, "failed to create acknowledge pipe - "));
    }
    wg.Wait();
    return {};
  }

  const BackupScope& scope_;
  // The volume's own context, a child of the backup's.
  Ctx stage_context_;
};

}  // namespace

TreeOpener VolumeTreeOpener(const agent::Env& env, const filesystem::Volume& volume) {
  return [open = env.open_tree_database, root = volume.root](const std::string& mountpoint) {
    return open(mountpoint, root);
  };
}

Error BackUpVolume(const BackupScope& scope, const filesystem::Volume& volume, int32_t index,
                   datatransport::BackupType type, bool* unusable) {
  VolumeBackup run(scope);
  return run.Run(volume, index, type, unusable);
}

}  // namespace strova::tasks
