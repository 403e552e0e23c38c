#include "agent/backup/backup_history.h"

#include <cerrno>
#include <filesystem>

#include "agent/backup/backup_stats.h"
#include "agent/rpc/scope_guards.h"
#include "core/text.h"
#include "filesystem/volumes.h"
#include "platform/fs/whole_file.h"
#include "log/log.h"

namespace strova::tasks {
namespace {

// A history of seven days is a few kilobytes; anything near this is not one.
constexpr size_t kMaxHistoryFile = 64 << 20;

class fileBackupHistoryProvider final : public BackupHistoryProvider {
 public:
  fileBackupHistoryProvider(std::string path, agent::Env env)
      : FilePath(std::move(path)), env_(std::move(env)) {}

  Error Load() {
    auto [text, rerr] = platform::fs::ReadWholeFile(FilePath, kMaxHistoryFile);
    if (rerr) {
      if (platform::fs::IsNotFound(rerr)) return Error();
      return rerr;
    }
    auto [doc, derr] = jsonfields::DecodeStatuses(text);
    if (derr) {
      // Kept for a look, out of the way of every later backup, and beside
      // the copies moved aside before: a later corruption must not erase
      // the evidence of an earlier one.
      auto [aside, merr] = MoveAside();
      if (merr) return Wrap(merr, "failed to move aside unreadable backup history - ");
      log::Warn("Backup history could not be read, starting an empty one", "path", FilePath,
                "moved_to", aside, "error", derr);
      return Error();
    }
    Time now = env_.now();
    for (auto& entry : doc.Data) {
      // An entry dated in the future stays.
      if (now.Sub(entry.FinishedAt) < OUTDATED_BACKUP_STATUS) Stats.Data.push_back(std::move(entry));
    }
    return Error();
  }

  Error Append(const std::string& backupID, const Time& finished_at) override {
    auto [entry, err] = getVolumesStats(backupID, finished_at);
    if (err) return err;
    bool replaced = false;
    for (auto& e : Stats.Data) {
      if (e.BackupID == backupID) {
        e = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) Stats.Data.push_back(std::move(entry));
    return platform::fs::ReplaceWholeFile(FilePath, jsonfields::EncodeStatuses(Stats, true), 0600);
  }

  void Close() override {}

  Error Delete() override {
    Error err = platform::fs::RemoveFile(FilePath);
    if (err && platform::fs::IsNotFound(err)) return Error();
    return err;
  }

  Error Send(const Ctx& ctx, const std::string& commander,
             helpers::ServiceClientCreator& creator) override {
    auto [call_ctx, cancel] = WithTimeout(ctx, helpers::GRPC_TIMEOUT);
    CancelOnExit cancel_guard{cancel};

    std::string history = jsonfields::EncodeStatuses(Stats, false);
    auto [client, cerr] = creator.CreateCommanderClient(commander);
    if (cerr) return Wrap(cerr, "failed to get commander client - ");
    Closer<helpers::CommanderClient> close_guard{client.get()};

    controlrpc::UpdateBackupHistoryRequest request;
    request.set_history(std::move(history));
    auto [actx, aerr] = client->Authorize(call_ctx);
    if (aerr) return Wrap(aerr, "failed to authorize commander client - ");
    if (Error err = client->UpdateBackupHistory(actx, request).err) {
      return Wrap(err, "failed to send commander update backup history - ");
    }
    return Error();
  }

  std::string FilePath;
  jsonfields::Statuses Stats;

 private:
  Result<jsonfields::Status> getVolumesStats(const std::string& backupID, const Time& finished_at) {
    jsonfields::Status entry;
    entry.BackupID = backupID;
    entry.FinishedAt = finished_at;
    entry.finished_at_offset = finished_at.IsUTC() ? 0 : finished_at.ToCivil().offset;
    entry.Status = std::string(kStatusCompleted);

    auto [volumes, verr] = filesystem::GetVolumes(env_.Volumes);
    if (verr) return Wrap(verr, "failed to get volume information - ");
    for (const auto& volume : volumes) {
      if (Error err = AddVolume(volume, backupID, entry)) {
        return Wrap(err, "failed to load volume stats - ");
      }
    }
    return entry;
  }

  Error AddVolume(const filesystem::Volume& volume, const std::string& backupID,
                  jsonfields::Status& entry) {
    auto [db, oerr] = env_.open_tree_database(volume.Mountpoint, volume.root);
    if (oerr) {
      // The backup leaves out a volume whose tree database cannot be
      // opened, and counts that as its error; the history says so too,
      // instead of failing for every later backup while the volume stays so.
      log::Warn("Volume tree database cannot be opened, the backup counts as completed with errors", "mountpoint",
                volume.Mountpoint, "error", oerr);
      entry.Status = std::string(kStatusCompletedWithErrors);
      return Error();
    }
    bool found = false;
    auto [stats, serr] = helpers::GetBackupStats(backupID, *db, &found);
    (void)db->Close();  // only read
    if (serr) return Wrap(serr, "failed to get backup stats - ");
    if (found && stats.ErrorCount > 0) entry.Status = std::string(kStatusCompletedWithErrors);
    return Error();
  }

  // Renames the file to a free name that carries the time of the move.
  Result<std::string> MoveAside() {
    const Civil c = env_.now().UTC().ToCivil();
    const std::string base = FilePath + std::string(kCorruptHistorySuffix) +
                             StrFormat("-%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour,
                                       c.minute, c.second);
    // Twice in one second is possible; the copies then get numbers.
    for (int n = 0; n < kMaxAsideCopies; ++n) {
      std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
      Error err = platform::fs::RenameFileNoReplace(FilePath, aside);
      if (!err) return aside;
      if (SysErrnoOf(err) != EEXIST) return err;
    }
    return Error::New("too many moved-aside backup histories at " + base);
  }

  static constexpr int kMaxAsideCopies = 1000;

  agent::Env env_;
};

}  // namespace

Result<std::unique_ptr<BackupHistoryProvider>> GetBackupHistoryProvider(
    const std::string& directory, const agent::Env& env) {
  std::string path = (std::filesystem::path(directory) / kBackupHistoryFile).string();
  auto provider = std::make_unique<fileBackupHistoryProvider>(std::move(path), env);
  if (Error err = provider->Load()) return err;
  return std::unique_ptr<BackupHistoryProvider>(std::move(provider));
}

}  // namespace strova::tasks
