#include "agent/backup/backup.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "agent/backup/backup_stats.h"
#include "agent/rpc/scope_guards.h"
#include "agent/rpc/storage_token.h"
#include "agent/backup/tree_opener.h"
#include "agent/backup/volume_backup.h"
#include "controlrpc/json_form.h"
#include "filesystem/volumes.h"
#include "platform/fs/volume_info.h"
#include "security/auth/tokens.h"
#include "sinkkit/compute_hash.h"
#include "log/log.h"
#include "tree/sqlite_tree_data_provider.h"
#include "tree/unacknowledged.h"

namespace strova::tasks {

namespace {

struct Totals {
  uint64_t ElapsedTime = 0, TotalFiles = 0, TotalBytes = 0, SentBytes = 0, ErrorCount = 0;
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
    CancelOnExit cancel_on_return{backupCancel};

    // One control and one storage client serve the whole backup.
    auto [commander, cerr] = connector_.CreateCommanderClient(req_.CommanderHost);
    if (cerr) return Wrap(cerr, "failed to get commander client - ");
    Closer<helpers::CommanderClient> close_commander{commander.get()};
    commander_ = commander.get();
    auto [storage, serr] = connector_.CreateStorageClient(req_.StorageHost);
    if (serr) return Wrap(serr, "failed to get storage client - ");
    Closer<helpers::StorageClient> close_storage{storage.get()};
    storage_ = storage.get();

    notifier_.SetState(status::Scanning);
    agent_folders_ = AgentFolders();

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
    auto [callCtx, release] = WithTimeout(backupContext_, timings_.call_timeout);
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
    const BackupScope scope{.request = req_,
                            .timings = timings_,
                            .env = env_,
                            .notifier = notifier_,
                            .connector = connector_,
                            .Commander = *commander_,
                            .storage = *storage_,
                            .backup_context = backupContext_,
                            .backup_cancel = backupCancel_,
                            .agent_folders = agent_folders_,
                            .volume_count = static_cast<int32_t>(volumes_.size())};
    for (size_t i = 0; i < volumes_.size(); ++i) {
      bool unusable = false;
      if (Error err = BackUpVolume(scope, volumes_[i], static_cast<int32_t>(i), TypeOf(volumes_[i]), &unusable)) {
        err = Wrap(err, "failed to process volume " + volumes_[i].GUID + " - ");
        // Damage that only the volume's own reads came upon: set aside now,
        // the volume's next backup is a full one.
        const bool damaged = SetAsideDamagedTreeDatabase(env_, volumes_[i], err);
        const bool alone = unusable || damaged || Is(err, platform::fs::kErrVolumeNotMounted) ||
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
    auto [callCtx, release] = WithTimeout(ctx, timings_.call_timeout);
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
    done.set_error_count(static_cast<int64_t>(totals.ErrorCount + left_out_));
    done.set_duration_seconds(static_cast<int64_t>(totals.ElapsedTime));
    if (Error err = commander_->FinalizeBackup(authorized, done).err) {
      return Wrap(err, "failed to send commander finalize backup request - ");
    }
    return {};
  }

  // The data directory and the secret store's folder: the agent's keys,
  // secrets and settings are no user data and must never reach the service.
  std::vector<std::string> AgentFolders() const {
    std::vector<std::string> out;
    if (env_.data_directory) {
      auto [dir, err] = env_.data_directory();
      if (err) {
        log::Warn("Failed to get agent data directory, it cannot be left out of the backup", "error", err);
      } else {
        out.push_back(dir);
      }
    }
    if (!env_.credentials_folder.empty()) out.push_back(env_.credentials_folder);
    return out;
  }

  // A volume that this backup does without: a warning, and an error of the
  // backup in the control service's totals.
  void LeaveOut(const filesystem::Volume& volume, const Error& err) {
    log::Warn("Volume is left out of this backup", "guid", volume.GUID, "mountpoint", volume.Mountpoint, "error",
              err);
    ++left_out_;
  }

  // The hash the volume is registered with: the one the storage service
  // last accepted (see acknowledge_stage.h). The record of sent bundles is
  // part of the volume's state and is checked here too, before the
  // registration: a damaged or foreign one fails like a damaged database
  // (and is set aside with it), and one that lost what it may have held
  // starts the volume over.
  Result<std::string> VolumeTreeHash(const filesystem::Volume& volume) {
    auto [db, err] = VolumeTreeOpener(env_, volume)(volume.Mountpoint);
    if (err) return Wrap(err, "failed to create volume tree data provider - ");
    Closer<tree::VolumeIndexProvider> close_db{db.get()};
    if (Error rerr = StartOverWithoutRecord(volume, *db)) return rerr;
    auto [hash, herr] = tree::RegisteredTreeHash(*db, env_.unstored_hashes.get(), volume.GUID);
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
    bool earlier_boot = false;
    if (!lost) {
      auto [earlier, berr] = tree::SentRecordFromEarlierBoot(db);
      if (berr) return Wrap(berr, "failed to check the record of sent bundles - ");
      if (!earlier) return {};
      earlier_boot = true;
    }
    std::string record = volume.Mountpoint;
    if (record.empty() || record.back() != '/') record.push_back('/');
    record += std::string(tree::kTreeDataFolder) + "/" + std::string(tree::kTreeSentFile);
    if (earlier_boot) {
      log::Warn("The record of sent bundles was left unsettled before the machine last started, and its last "
                "records may not have reached the disk: the volume is backed up in full",
                "guid", volume.GUID, "mountpoint", volume.Mountpoint, "record", record);
    } else {
      log::Warn("The record of sent bundles is missing or emptied while it may name entries the storage service "
                "holds: the volume is backed up in full",
                "guid", volume.GUID, "mountpoint", volume.Mountpoint, "record", record);
    }
    Error rerr = db.WithTransaction([&] { return tree::ResetIndex(backupContext_, db); });
    if (rerr) return Wrap(rerr, "failed to delete volume tree - ");
    return {};
  }

  Result<Totals> SumStats() {
    Totals t;
    for (size_t i = 0; i < volumes_.size(); ++i) {
      if (failed_.count(i) != 0) continue;  // counted when it failed
      const filesystem::Volume& v = volumes_[i];
      auto [db, err] = VolumeTreeOpener(env_, v)(v.Mountpoint);
      if (Is(err, platform::fs::kErrVolumeNotMounted)) {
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

  const BackupRequest& req_;
  status::StatusNotifier& notifier_;
  helpers::ServiceConnector& connector_;
  const agent::Env& env_;
  const BackupTimings& timings_;

  Ctx backupContext_;
  CancelFunc backupCancel_;
  // Volumes (indexes into volumes_) that failed alone, and how many volumes
  // this backup did without.
  std::set<size_t> failed_;
  std::vector<std::string> agent_folders_;
  uint64_t left_out_ = 0;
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
  Closer<helpers::CommanderClient> close_client{client.get()};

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

Error Backup(const Ctx& ctx, const BackupRequest& request, status::StatusNotifier& statusNotifier,
             helpers::ServiceConnector& connector, const agent::Env& env,
             const BackupTimings& timings) {
  BackupRun run(request, statusNotifier, connector, env, timings);
  return run.Run(ctx);
}

}  // namespace strova::tasks
