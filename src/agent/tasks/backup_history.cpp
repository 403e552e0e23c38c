/*
 * Keeps the agent's recent backup outcomes in a JSON file and forwards them to the control
 * service. GetBackupHistoryProvider builds the provider and loads the file once: entries older
 * than OUTDATED_BACKUP_STATUS are dropped, a missing file gives an empty history, and an
 * unreadable one is renamed aside. Append builds one entry from every volume's tree database, puts
 * it into the in-memory list and rewrites the whole file. Send encodes that in-memory list, so it
 * carries appends made since loading.
 */
#include "agent/tasks/backup_history.h"

#include <cerrno>
#include <filesystem>

#include "agent/tasks/helpers/backup_stats.h"
#include "agent/tasks/scope_guards.h"
#include "filesystem/volumes.h"
#include "platform/fs/whole_file.h"
#include "log/log.h"

namespace strova::tasks {
namespace {

// A history of seven days is a few kilobytes; anything near this is not one.
constexpr size_t kMaxHistoryFile = 64 << 20;

// Stats is the working copy that Append and Send read, and FilePath is rewritten from it after
// each append. env_ supplies the clock, the volume list and the tree databases.
class fileBackupHistoryProvider final : public BackupHistoryProvider {
 public:
  fileBackupHistoryProvider(std::string path, agent::Env env)
      : FilePath(std::move(path)), env_(std::move(env)) {}

  // Only ENOENT counts as an empty history, and any other read error fails construction. A file
  // that reads but does not decode is renamed to FilePath plus CORRUPT_HISTORY_SUFFIX and loading
  // succeeds empty; if the rename fails, so does loading. Entries are kept when their age is below
  // OUTDATED_BACKUP_STATUS.
  Error Load() {
    auto [text, rerr] = platform::fs::ReadWholeFile(FilePath, kMaxHistoryFile);
    if (rerr) {
      if (SysErrnoOf(rerr) == ENOENT) return Error();
      return rerr;
    }
    auto [doc, derr] = jsonfields::DecodeStatuses(text);
    if (derr) {
      // Kept for a look, out of the way of every later backup.
      std::string aside = FilePath + std::string(CORRUPT_HISTORY_SUFFIX);
      if (Error merr = platform::fs::RenameFile(FilePath, aside)) {
        return Wrap(merr, "failed to move aside unreadable backup history - ");
      }
      log::Warn("Backup history could not be read, starting an empty one", "path", FilePath,
                "moved_to", aside, "error", derr);
      return Error();
    }
    Time now = env_.Now();
    for (auto& entry : doc.Data) {
      // An entry dated in the future stays.
      if (now.Sub(entry.FinishedAt) < OUTDATED_BACKUP_STATUS) Stats.Data.push_back(std::move(entry));
    }
    return Error();
  }

  // An entry whose BackupID is already listed is replaced in its place, so order and count stay
  // the same. Otherwise the entry goes to the end. Stats already holds the entry when the file
  // write fails.
  Error Append(const std::string& backupID, const Time& finishedAt) override {
    auto [entry, err] = getVolumesStats(backupID, finishedAt);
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
    return platform::fs::ReplaceWholeFile(FilePath, jsonfields::EncodeStatuses(Stats, true), 0644);
  }

  void Close() override {}

  // A file that is already gone counts as deleted; the in-memory Stats is left as it is.
  Error Delete() override {
    Error err = platform::fs::RemoveFile(FilePath);
    if (err && SysErrnoOf(err) == ENOENT) return Error();
    return err;
  }

  // The timeout guard is declared before the client's closer, so the client is closed first and
  // the context is released afterwards. A failed authorisation returns before UpdateBackupHistory
  // is called.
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
  // The entry starts as STATUS_COMPLETED with the finish time's offset (0 for UTC) and is
  // downgraded if any volume reports errors. A failure on any volume discards the whole entry.
  Result<jsonfields::Status> getVolumesStats(const std::string& backupID, const Time& finishedAt) {
    jsonfields::Status entry;
    entry.BackupID = backupID;
    entry.FinishedAt = finishedAt;
    entry.FinishedAtOffset = finishedAt.IsUTC() ? 0 : finishedAt.ToCivil().offset;
    entry.Status = std::string(STATUS_COMPLETED);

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
    // A database is opened per volume, keyed by its mountpoint.
    auto [db, oerr] = env_.OpenTreeDatabase(volume.Mountpoint);
    if (oerr) return Wrap(oerr, "failed to create volume tree data provider - ");
    bool found = false;
    auto [stats, serr] = helpers::GetBackupStats(backupID, *db, &found);
    // Closed before serr is checked, so the database is closed on both the failing and the
    // succeeding path.
    db->Close();
    if (serr) return Wrap(serr, "failed to get backup stats - ");
    // A volume with no record of this backup (found false) leaves the status unchanged.
    if (found && stats.ErrorCount > 0) entry.Status = std::string(STATUS_COMPLETED_WITH_ERRORS);
    return Error();
  }

  agent::Env env_;
};

}  // namespace

// The file is BACKUP_HISTORY_FILE inside directory. A load error returns only the error, so the
// caller never gets a half-loaded provider.
Result<std::unique_ptr<BackupHistoryProvider>> GetBackupHistoryProvider(
    const std::string& directory, const agent::Env& env) {
  std::string path = (std::filesystem::path(directory) / BACKUP_HISTORY_FILE).string();
  auto provider = std::make_unique<fileBackupHistoryProvider>(std::move(path), env);
  if (Error err = provider->Load()) return err;
  return std::unique_ptr<BackupHistoryProvider>(std::move(provider));
}

}  // namespace strova::tasks
