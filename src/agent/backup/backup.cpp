#include "agent/backup/backup.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "agent/backup/acknowledge_stage.h"
#include "agent/backup/backup_stats.h"
#include "agent/backup/progress_report.h"
#include "agent/backup/read_stage.h"
#include "agent/rpc/scope_guards.h"
#include "agent/backup/send_stage.h"
#include "agent/rpc/storage_token.h"
#include "agent/backup/tree_opener.h"
#include "agent/backup/volume_hash.h"
#include "agent/backup/volume_job.h"
#include "controlrpc/json_form.h"
#include "filesystem/paths.h"
#include "filesystem/volumes.h"
#include "platform/fs/volume_info.h"
#include "security/auth/tokens.h"
#include "sinkkit/compute_hash.h"
#include "log/log.h"
#include "sinkkit/wait_group.h"
#include "tree/build_tree.h"
#include "tree/default_exclusions.h"
#include "tree/matcher/pattern_trie.h"
#include "tree/matcher/prefix_include_list.h"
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

struct Totals {
  uint64_t ElapsedTime = 0, TotalFiles = 0, TotalBytes = 0, SentBytes = 0, ErrorCount = 0;
};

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
  tree::NodePtr Root;
  tree::ChangeList Changes;
};

// One backup's run over its volumes.
class BackupRun {
 public:
  BackupRun(const BackupRequest& request, status::StatusNotifier& notifier,
            helpers::ServiceConnector& connector, const agent::Env& env, const BackupTimings& timings)
      : req_(request), notifier_(notifier), connector_(connector), env_(env), timings_(timings) {}

  Error Run(const Ctx& ctx) {
    // Every way out cancels the backup's own context, and with it the
    // stages and progress reports of a volume still in progress.
    auto [backupContext, backupCancel] = WithCancel(ctx);
    backupContext_ = backupContext;
    backupCancel_ = backupCancel;
    CancelOnExit cancelOnReturn{backupCancel};

    // One control and one storage client serve the whole backup.
    auto [commander, cerr] = connector_.CreateCommanderClient(req_.CommanderHost);
    if (cerr) return Wrap(cerr, "failed to get commander client - ");
    Closer<helpers::CommanderClient> closeCommander{commander.get()};
    commander_ = commander.get();
    auto [storage, serr] = connector_.CreateStorageClient(req_.StorageHost);
    if (serr) return Wrap(serr, "failed to get storage client - ");
    Closer<helpers::StorageClient> closeStorage{storage.get()};
    storage_ = storage.get();

    notifier_.SetState(status::Scanning);
    agentFolders_ = AgentFolders();

    auto [create, lerr] = ListVolumes();
    if (lerr) return lerr;
    if (Error err = RegisterVolumes(create)) return err;
    if (Error err = ProcessVolumes()) return err;
    if (Error err = FinalizeOnStorage(ctx)) return err;
    return FinalizeOnControl();
  }

 private:
  // Lists the eligible volumes into volumes_ and builds their storage
  // registration, each with its tree hash. A volume whose tree database
  // cannot be opened safely (gone from its mount point, a link planted in
  // the database folder's place) is left out of this backup: one volume
  // must not stop the others.
  Result<datatransport::CreateBackupRequest> ListVolumes() {
    log::Info("Building list of volumes to backup");
    auto [volumes, verr] = filesystem::GetVolumes(env_.Volumes);
    if (verr) return Wrap(verr, "failed to enumerate volumes - ");
    datatransport::CreateBackupRequest create;
    create.set_asset_uuid(req_.AgentID);
    create.set_backup_uuid(req_.BackupID);
    create.set_key(req_.EncryptionKey);
    volumes_.clear();
    for (const filesystem::Volume& v : volumes) {
      Result<std::string> loaded = VolumeTreeHash(v);
      // A database that cannot be used must not keep its volume out for
      // good: it goes aside and the volume starts anew with a full backup.
      if (SetAsideDamagedTreeDatabase(env_, v, loaded.err)) loaded = VolumeTreeHash(v);
      const auto& [hash, herr] = loaded;
      if (herr) {
        LeaveOut(v, Wrap(herr, "failed to load volume tree hash - "));
        continue;
      }
      volumes_.push_back(v);
      datatransport::Volume* rv = create.add_volumes();
      rv->set_guid(v.GUID);
      rv->set_fstype(v.Filesystem);
      rv->set_mountpoint(v.Mountpoint);
      rv->set_size(v.TotalSize);
      rv->set_hash(hash);
    }
    return create;
  }

  // The storage service answers, from the registered hashes, which volumes
  // it takes and whether fully or incrementally.
  Error RegisterVolumes(const datatransport::CreateBackupRequest& create) {
    auto [callCtx, release] = WithTimeout(backupContext_, timings_.CallTimeout);
    auto [reply, err] =
        storage_->CreateBackup(auth::AddStorageTokenToContext(callCtx, req_.AccessToken), create);
    release();
    if (err) return Wrap(err, "failed to send storage create backup request - ");
    if (!reply.has_volume_backup_types()) return Error::New("storage hasn't provided backup types");
    types_ = reply.volume_backup_types();
    return {};
  }

  // A volume that is gone from its mount point, whose tree database
  // cannot be opened, or whose own state cannot be written (full,
  // read-only), fails alone and is counted as left out; any other failure,
  // or any failure once the backup is stopped, ends the backup.
  Error ProcessVolumes() {
    for (size_t i = 0; i < volumes_.size(); ++i) {
      bool unusable = false;
      if (Error err = ProcessVolume(volumes_[i], static_cast<int32_t>(i), &unusable)) {
        err = Wrap(err, "failed to process volume " + volumes_[i].GUID + " - ");
        // Damage that only the volume's own reads came upon: set aside now,
        // the volume's next backup is a full one.
        const bool damaged = SetAsideDamagedTreeDatabase(env_, volumes_[i], err);
        const bool alone = unusable || damaged || Is(err, platform::fs::ErrVolumeNotMounted) ||
                           tree::IsVolumeStateUnwritable(err);
        if (!alone || backupContext_->Err()) return err;
        LeaveOut(volumes_[i], err);
        failed_.insert(i);
      }
    }
    return {};
  }

  // The approval's token may have run out while the volumes were sent, so
  // the completion asks for one that is good now.
  Error FinalizeOnStorage(const Ctx& ctx) {
    auto [token, terr] = getStorageToken(backupContext_, req_.AccessToken, req_.BackupID, *commander_);
    if (terr) return Wrap(terr, "failed to get storage token - ");
    datatransport::FinalizeBackupRequest fin;
    fin.set_backup_uuid(req_.BackupID);
    auto [callCtx, release] = WithTimeout(ctx, timings_.CallTimeout);
    Error err = storage_->FinalizeBackup(auth::AddStorageTokenToContext(callCtx, token), fin).err;
    release();
    if (err) return Wrap(err, "failed to send storage finalize backup request - ");
    return {};
  }

  // The control service learns the backup's totals from the volumes'
  // records; every volume this backup did without is one more error.
  Error FinalizeOnControl() {
    auto [totals, sterr] = SumStats();
    if (sterr) return Wrap(sterr, "failed to load volume stats - ");
    auto [authorized, aerr] = commander_->Authorize(backupContext_);
    if (aerr) return Wrap(aerr, "failed to authorize commander client - ");
    controlrpc::FinalizeBackupRequest done;
    done.set_backup_id(req_.BackupID);
    done.set_selection_size_bytes(static_cast<int64_t>(totals.TotalBytes));
    done.set_actual_sent_size_bytes(static_cast<int64_t>(totals.SentBytes));
    done.set_file_count(static_cast<int64_t>(totals.TotalFiles));
    done.set_error_count(static_cast<int64_t>(totals.ErrorCount + leftOut_));
    done.set_duration_seconds(static_cast<int64_t>(totals.ElapsedTime));
    if (Error err = commander_->FinalizeBackup(authorized, done).err) {
      return Wrap(err, "failed to send commander finalize backup request - ");
    }
    return {};
  }

  // The volume's tree database, only while the volume is still mounted
  // where the volume list found it.
  TreeOpener VolumeTreeOpener(const filesystem::Volume& volume) const {
    return [open = env_.OpenTreeDatabase, root = volume.Root](const std::string& mountpoint) {
      return open(mountpoint, root);
    };
  }

  // The data directory and the secret store's folder: the agent's keys,
  // secrets and settings are no user data and must never reach the service.
  std::vector<std::string> AgentFolders() const {
    std::vector<std::string> out;
    if (env_.DataDirectory) {
      auto [dir, err] = env_.DataDirectory();
      if (err) {
        log::Warn("Failed to get agent data directory, it cannot be left out of the backup", "error", err);
      } else {
        out.push_back(dir);
      }
    }
    if (!env_.CredentialsFolder.empty()) out.push_back(env_.CredentialsFolder);
    return out;
  }

  // A volume that this backup does without: a warning, and an error of the
  // backup in the control service's totals.
  void LeaveOut(const filesystem::Volume& volume, const Error& err) {
    log::Warn("Volume is left out of this backup", "guid", volume.GUID, "mountpoint", volume.Mountpoint, "error",
              err);
    ++leftOut_;
  }

  // The hash the volume is registered with: the one the storage service
  // last accepted (see acknowledge_stage.h). The record of sent bundles is
  // part of the volume's state and is checked here too, before the
  // registration: a damaged or foreign one fails like a damaged database
  // (and is set aside with it), and one that lost what it may have held
  // starts the volume over.
  Result<std::string> VolumeTreeHash(const filesystem::Volume& volume) {
    auto [db, err] = VolumeTreeOpener(volume)(volume.Mountpoint);
    if (err) return Wrap(err, "failed to create volume tree data provider - ");
    Closer<tree::VolumeIndexProvider> closeDb{db.get()};
    if (Error rerr = StartOverWithoutRecord(volume, *db)) return rerr;
    auto [hash, herr] = tree::RegisteredTreeHash(*db);
    if (herr) return Wrap(herr, "failed to build volume tree hash - ");
    return hash;
  }

  // A record that is gone or emptied while it may have named entries the
  // storage service holds leaves no way to tell which: the tree database is
  // emptied, so that the volume registers as new and the service takes it
  // in full.
  Error StartOverWithoutRecord(const filesystem::Volume& volume, tree::VolumeIndexProvider& db) {
    auto [lost, err] = tree::SentRecordLost(db);
    if (err) return Wrap(err, "failed to check the record of sent bundles - ");
    if (!lost) return {};
    std::string record = volume.Mountpoint;
    if (record.empty() || record.back() != '/') record.push_back('/');
    record += std::string(tree::TREE_DATA_FOLDER) + "/" + std::string(tree::TREE_SENT_FILE);
    log::Warn("The record of sent bundles is missing or emptied while it may name entries the storage service "
              "holds: the volume is backed up in full",
              "guid", volume.GUID, "mountpoint", volume.Mountpoint, "record", record);
    Error rerr = db.WithTransaction([&] { return tree::ResetIndex(backupContext_, db); });
    if (rerr) return Wrap(rerr, "failed to delete volume tree - ");
    return {};
  }

  Result<Totals> SumStats() {
    Totals t;
    for (size_t i = 0; i < volumes_.size(); ++i) {
      if (failed_.count(i) != 0) continue;  // counted when it failed
      const filesystem::Volume& v = volumes_[i];
      auto [db, err] = VolumeTreeOpener(v)(v.Mountpoint);
      if (Is(err, platform::fs::ErrVolumeNotMounted)) {
        // Gone since its step: its record went with it.
        LeaveOut(v, Wrap(err, "failed to create volume tree data provider - "));
        continue;
      }
      if (err) return Wrap(err, "failed to create volume tree data provider - ");
      bool found = false;
      auto [stats, serr] = helpers::GetBackupStats(req_.BackupID, *db, &found);
      (void)db->Close();  // only read
      if (serr) return Wrap(serr, "failed to get backup stats - ");
      if (!found) continue;
      t.ElapsedTime += stats.ElapsedTime;
      t.TotalFiles += stats.TotalFiles;
      t.TotalBytes += stats.TotalBytes;
      t.SentBytes += stats.SentBytes;
      t.ErrorCount += stats.ErrorCount;
    }
    return t;
  }

  datatransport::BackupType TypeOf(const filesystem::Volume& v) const {
    auto it = types_.map().find(v.GUID);
    if (it == types_.map().end()) return datatransport::IGNORE;
    return it->second;
  }

  // One volume of the backup, from its tree database to its stages' end.
  // *unusable is set when the volume's tree database cannot be opened.
  Error ProcessVolume(const filesystem::Volume& volume, int32_t index, bool* unusable) {
    const VolumeJob job = JobOf(volume);
    const TreeOpener openTree = VolumeTreeOpener(volume);

    // The volume's own context: a volume that disappears stops its stages
    // without stopping the backup.
    std::pair<Ctx, CancelFunc> volumeScope = WithCancel(backupContext_);
    const Ctx volumeContext = volumeScope.first;
    CancelOnExit cancelVolume{volumeScope.second};
    stageContext_ = volumeContext;
    MountWatch mounted(volume, volumeScope.second);

    helpers::ErrorCounter errors;
    ProgressReport report(ReportParams(volume, index, openTree, errors));
    // Each report first makes sure that the volume is still there.
    ProgressTicker updater(backupContext_, timings_.ProgressInterval, [&report, &mounted](const Ctx& c) {
      if (mounted.Check()) return;
      report.Report(c);
    });

    datatransport::BackupType type = TypeOf(volume);
    log::Info("Starting processing volume", "guid", volume.GUID, "mountpoint", volume.Mountpoint, "backup",
              BackupTypeName(type));

    auto [db, oerr] = openTree(volume.Mountpoint);
    if (oerr) {
      *unusable = true;
      return Wrap(oerr, "failed to create volume tree data provider - ");
    }
    Closer<tree::VolumeIndexProvider> closeDb{db.get()};
    // Whatever the stages counted reaches the record however the volume ends.
    FlushErrorsOnExit flushErrors{req_.BackupID, *db, errors};

    // A volume the storage service does not take this time.
    if (type != datatransport::FULL && type != datatransport::INCREMENTAL) return {};
    if (Error err = PrepareTree(volume, type, *db)) return err;

    std::unique_ptr<filesystem::FilesystemReader> reader = OpenReader(volume, errors);
    // Closed (the snapshot released) after the stages have ended.
    Closer<filesystem::FilesystemReader> closeReader{reader.get()};
    log::Debug("Volume filesystem reader is created", "guid", volume.GUID);

    // The tree and its change list outlive the stages below: the bundles
    // refer to their nodes.
    auto [scan, serr] = ScanVolume(volumeContext, volume, *reader, *db, mounted, errors);
    if (serr) return serr;
    AddAttemptToStats(scan.Changes.Changes, *db);
    report.SetChangeCount(scan.Changes.Changes.size());

    log::Info("Sending volume changes", "guid", volume.GUID, "mountpoint", volume.Mountpoint);
    if (!scan.Changes.Changes.empty()) {
      if (Error err = tree::ExpectSentRecord(*db)) return Wrap(err, "failed to stamp the record of sent bundles - ");
    }
    // The stages are joined before anything above is released.
    VolumeFailure failure(volumeScope.second);
    if (Error err = RunStages(job, *reader, scan.Changes.Changes, errors, openTree, failure)) return err;
    if (Error err = tree::SettleSentRecord(*db)) {
      // The record stays expected, and is still there to be read.
      log::Debug("Failed to settle the record of sent bundles", "guid", volume.GUID, "error", err);
    }

    // The stages end quietly when the backup is stopped or the volume went
    // away meanwhile; neither is a processed volume.
    if (Error err = backupContext_->Err()) return err;
    if (Error err = failure.Err()) return err;
    return mounted.Check();
  }

  ProgressReportParams ReportParams(const filesystem::Volume& volume, int32_t index, const TreeOpener& openTree,
                                    const helpers::ErrorCounter& errors) const {
    ProgressReportParams params;
    params.Volume = volume;
    params.BackupID = req_.BackupID;
    params.VolumeCount = static_cast<int32_t>(volumes_.size());
    params.VolumeIndex = index;
    params.Notifier = &notifier_;
    params.Commander = commander_;
    params.BackupCancel = backupCancel_;
    params.OpenTree = openTree;
    params.Errors = &errors;
    params.Interval = timings_.ProgressInterval;
    params.CallTimeout = timings_.CallTimeout;
    if (env_.Now) params.Now = env_.Now;
    return params;
  }

  // A full backup starts from an empty tree database; an incremental one
  // first marks what an earlier attempt sent and never settled (it may
  // have been killed before it could); a pending tree-hash migration is
  // reported once, before the database moves on.
  Error PrepareTree(const filesystem::Volume& volume, datatransport::BackupType type,
                    tree::VolumeIndexProvider& db) {
    if (type == datatransport::FULL) {
      Error err = db.WithTransaction([&] { return tree::ResetIndex(backupContext_, db); });
      if (err) return Wrap(err, "failed to delete volume tree - ");
      // The full backup sends everything the records name anyway.
      err = db.ForgetSent(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (err) return Wrap(err, "failed to forget sent bundles - ");
    } else if (Error err = tree::MarkRecordedUnacknowledged(db)) {
      return Wrap(err, "failed to mark unacknowledged entries - ");
    }
    if (Error err = MigrateTreeHash(volume, db)) return Wrap(err, "failed to migrate volume hash - ");
    return {};
  }

  // A snapshot of the volume, so that the backup sees one moment of it;
  // without one the live volume is read, and that counts as an error.
  std::unique_ptr<filesystem::FilesystemReader> OpenReader(const filesystem::Volume& volume,
                                                           helpers::ErrorCounter& errors) const {
    auto [snap, rerr] = env_.OpenSnapshotReader(volume.Mountpoint);
    if (!rerr) return std::move(snap);
    log::Warn("Falling back to snapshotless reader, got error on vss reader creation", "error", rerr);
    errors.Add();
    return filesystem::CreateSnapshotlessFilesystemReader(volume.Mountpoint, volume.Root);
  }

  // The volume's tree as it is now and what changed since the last
  // acknowledged state. Entries the walk could not read count as errors of
  // this backup. A tree read after the volume went away would make every
  // file look removed, so the comparison runs only while it is mounted.
  Result<VolumeScan> ScanVolume(const Ctx& ctx, const filesystem::Volume& volume,
                                filesystem::FilesystemReader& reader, tree::VolumeIndexProvider& db,
                                MountWatch& mounted, helpers::ErrorCounter& errors) const {
    tree::PathFilter filter = req_.CreatePathFilter(volume.Mountpoint, env_.RegistryRoot, agentFolders_);
    int64_t readErrors = 0;
    VolumeScan scan;
    auto [root, berr] = tree::BuildTree(ctx, reader, &filter, &readErrors);
    if (Error gone = mounted.Check()) return gone;
    if (berr) return Wrap(berr, "failed to build filesystem tree - ");
    if (readErrors > 0) errors.Add(static_cast<uint64_t>(readErrors));
    log::Debug("Filesystem tree built", "children", root->Children.size());
    scan.Root = std::move(root);
    auto [changes, cmperr] = tree::CompareTree(ctx, scan.Root.get(), db);
    if (cmperr) return Wrap(cmperr, "failed to compare filesystem tree - ");
    log::Debug("Volume changes built", "changes", changes.Changes.size());
    scan.Changes = std::move(changes);
    return scan;
  }

  // What this attempt adds to the volume's statistics: a resumed backup
  // counts the changes still to send on top of what it already sent.
  void AddAttemptToStats(const std::vector<tree::Change>& changes, tree::VolumeIndexProvider& db) const {
    helpers::BackupStats resume;
    resume.BackupID = req_.BackupID;
    resume.TotalFiles = changes.size();
    for (const tree::Change& c : changes) {
      if (!c.Type.IsDeleted()) resume.TotalBytes += c.Node->Size;
    }
    helpers::ResumeBackupStats(resume, db);
  }

  Error MigrateTreeHash(const filesystem::Volume& volume, tree::VolumeIndexProvider& db) {
    return db.WithTransaction([&]() -> Error {
      auto [pending, perr] = db.GetTreeHashMigrationPending();
      if (perr) return perr;
      if (!pending) return {};
      log::Info("Volume tree hash migration is pending, sending request", "mountpoint", volume.Mountpoint);
      if (Error err = db.ClearTreeHashMigrationPending()) return err;
      auto [hash, herr] = db.GetTreeHash();
      if (herr) return herr;
      if (Error err = SendVolumeHash(backupContext_, *storage_, req_.AccessToken, req_.BackupID, volume.GUID, hash,
                                     timings_.CallTimeout)) {
        return err;
      }
      log::Info("Volume hash migration is completed", "mountpoint", volume.Mountpoint);
      return db.SetValue(tree::ACCEPTED_HASH_KEY, hash);
    });
  }

  // The volume's job as its stages see it.
  VolumeJob JobOf(const filesystem::Volume& volume) const {
    VolumeJob job;
    job.AgentID = req_.AgentID;
    job.EncryptionKey = req_.EncryptionKey;
    job.BackupID = req_.BackupID;
    job.VolumeGUID = volume.GUID;
    job.Mountpoint = volume.Mountpoint;
    job.StorageToken = req_.AccessToken;
    job.StorageHost = req_.StorageHost;
    job.CommanderHost = req_.CommanderHost;
    return job;
  }

  Error RunStages(const VolumeJob& job, filesystem::FilesystemReader& reader,
                  const std::vector<tree::Change>& changes, helpers::ErrorCounter& errors,
                  const TreeOpener& openTree, VolumeFailure& failure) {
    const VolumeStop stop = [&failure](const Error& err) { failure.Stop(err); };
    sinkkit::WaitGroup wg;
    // A stage that cannot start stops those already running.
    auto fail = [&](const Error& err) {
      backupCancel_();
      wg.Wait();
      return err;
    };

    auto [readOut, rerr] = CreateReadPipe(stageContext_, wg, job, reader, changes, openTree, errors);
    if (rerr) return Wrap(rerr, "failed to create read pipe - ");

    SendOptions send;
    send.OpenTree = openTree;
    send.Wait = timings_.SendWait;
    send.OpTimeout = timings_.CallTimeout;
    send.StopVolume = stop;
    auto [sendOut, serr] = CreateSendPipe(stageContext_, wg, readOut, job, reader, connector_, errors, send);
    if (serr) return fail(Wrap(serr, "failed to create send pipe - "));

    AcknowledgeOptions ack;
    ack.OpenTree = openTree;
    ack.RenewToken = &getStorageToken;
    ack.CallTimeout = timings_.CallTimeout;
    ack.StopVolume = stop;
    if (Error err = CreateAcknowledgePipe(stageContext_, wg, sendOut, job, connector_, errors, ack)) {
      return fail(Wrap(err, "failed to create acknowledge pipe - "));
    }
    wg.Wait();
    return {};
  }

  const BackupRequest& req_;
  status::StatusNotifier& notifier_;
  helpers::ServiceConnector& connector_;
  const agent::Env& env_;
  const BackupTimings& timings_;

  Ctx backupContext_;
  CancelFunc backupCancel_;
  // The context of the volume being processed, a child of backupContext_.
  Ctx stageContext_;
  // Volumes (indexes into volumes_) that failed alone, and how many volumes
  // this backup did without.
  std::set<size_t> failed_;
  std::vector<std::string> agentFolders_;
  uint64_t leftOut_ = 0;
  helpers::CommanderClient* commander_ = nullptr;
  helpers::StorageClient* storage_ = nullptr;
  std::vector<filesystem::Volume> volumes_;
  datatransport::VolumeBackupTypeMap types_;
};

}  // namespace

Result<RegisterBackupResult> RegisterBackup(const Ctx& ctx, const RegisterBackupRequest& request,
                                            helpers::ServiceConnector& connector) {
  auto [client, cerr] = connector.CreateCommanderClient(request.CommanderHost);
  if (cerr) return Wrap(cerr, "failed to get commander client - ");
  Closer<helpers::CommanderClient> closeClient{client.get()};

  if (request.BackupID.empty()) {
    log::Info("Starting a new backup");
    auto [hash, herr] = sinkkit::ComputeHash(&request.Policy);
    if (herr) return Wrap(herr, "failed to build policy hash - ");
    auto [authorized, aerr] = client->Authorize(ctx);
    if (aerr) return Wrap(aerr, "failed to authorize commander client - ");
    controlrpc::CreateBackupRequest create;
    create.set_backup_policy_hash(hash);
    auto [reply, err] = client->CreateBackup(authorized, create);
    if (err) return Wrap(err, "failed to send commander create backup request - ");
    return RegisterBackupResult{reply.storage_deployment(), reply.backup_id(), reply.access_token()};
  }

  log::Info("Resuming backup", "backupID", request.BackupID);
  auto [authorized, aerr] = client->Authorize(ctx);
  if (aerr) return Wrap(aerr, "failed to authorize commander client - ");
  controlrpc::ResumeBackupRequest resume;
  resume.set_backup_id(request.BackupID);
  auto [reply, err] = client->ResumeBackup(authorized, resume);
  if (err) return Wrap(err, "failed to send commander resume backup request - ");
  return RegisterBackupResult{reply.storage_deployment(), request.BackupID, reply.access_token()};
}

tree::PathFilter BackupRequest::CreatePathFilter(const std::string& mountpoint, std::string_view registryRoot,
                                                 const std::vector<std::string>& agentFolders) const {
  std::vector<std::string> inclusions(Policy.inclusions().begin(), Policy.inclusions().end());
  std::vector<std::string> exclusions(Policy.exclusions().begin(), Policy.exclusions().end());
  auto [defaults, err] = tree::GetDefaultVolumeExclusions(registryRoot);
  if (err) log::Warn("Failed to get default volume exclusions", "error", err);
  exclusions.insert(exclusions.end(), defaults.begin(), defaults.end());
  // The folder of the tree database itself: the defaults leave out the
  // database's files, and an empty folder of the agent's own is no data of
  // the user's.
  std::string root = mountpoint;
  if (root.empty() || root.back() != '/') root.push_back('/');
  exclusions.push_back(root + std::string(tree::TREE_DATA_FOLDER));
  // The agent's own folders, on whichever volume they are.
  for (std::string folder : agentFolders) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.size() > 1 && folder.front() == '/') exclusions.push_back(std::move(folder));
  }

  tree::PathFilter filter;
  if (!inclusions.empty()) {
    filter.Include = std::make_shared<matcher::PrefixIncludeList>(
        filesystem::GetRelativePaths(mountpoint, inclusions));
  }
  filter.Exclude = std::make_shared<matcher::PatternTrie>(
      matcher::NewPatternTrie(filesystem::GetRelativePaths(mountpoint, exclusions)));
  return filter;
}

Error Backup(const Ctx& ctx, const BackupRequest& request, status::StatusNotifier& statusNotifier,
             helpers::ServiceConnector& connector, const agent::Env& env,
             const BackupTimings& timings) {
  BackupRun run(request, statusNotifier, connector, env, timings);
  return run.Run(ctx);
}

}  // namespace strova::tasks
