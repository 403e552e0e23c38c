/*
 * Implements the backup-components interface with btrfs snapshots. BtrfsPlatform creates a
 * BtrfsBackupComponents object only when the process has CAP_SYS_ADMIN in effect. That object
 * expects InitializeForBackup, then StartSnapshotSet, AddToSnapshotSet and DoSnapshotSet, then
 * GetSnapshotProperties or DeleteSnapshots. DoSnapshotSet sweeps leftovers from the volume's
 * snapshot folder, creates each snapshot before returning, and hands back an already-finished
 * async object. A process-wide set of live snapshot paths, guarded by a mutex, keeps the sweep
 * away from snapshots that objects in this process still own. Destroying the object deletes its
 * snapshots.
 */
#include "platform/vss/btrfs_snapshots.h"

#include <btrfsutil.h>
#include <fcntl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/fs/private_files.h"
#include "platform/vss/ref_counted.h"
#include "log/log.h"

namespace strova::platform::vss {
namespace {

namespace fs = platform::fs;

// The status GetSnapshotProperties reports; only created snapshots are ever found there.
constexpr int32_t VSS_SS_CREATED = 12;

// Snapshot folders of live objects in this process; the leftover sweep
// leaves them alone.
std::mutex g_live_mu;
std::set<std::string> g_live;  // guarded by g_live_mu

// Permission errors map to access denied, space and quota errors to insufficient storage, and
// ENOENT to not found. Any other value, including 0 when a call left errno unset, maps to an
// unexpected provider error.
HRESULT FromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return E_ACCESSDENIED;
    case ENOMEM:
      return E_OUTOFMEMORY;
    case EINVAL:
      return E_INVALIDARG;
    case ENOSPC:
    case EDQUOT:
      return VSS_E_INSUFFICIENT_STORAGE;
    case ENOENT:
      return VSS_E_OBJECT_NOT_FOUND;
    default:
      return VSS_E_UNEXPECTED_PROVIDER_ERROR;
  }
}

// The errno text is appended only when errno is nonzero, so a library error that set no errno
// shows alone.
std::string BtrfsErrorText(enum btrfs_util_error err, int saved_errno) {
  std::string text = btrfs_util_strerror(err);
  if (saved_errno != 0) {
    text += ": ";
    text += std::strerror(saved_errno);
  }
  return text;
}

std::string HostName() {
  char buf[256] = {};
  // The buffer is zero-filled and one byte is kept back, so the name stays terminated even if
  // gethostname truncates it without a terminator.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

int64_t NowFiletime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Nanoseconds become 100-nanosecond ticks plus a fixed offset: one second after the Unix epoch
  // gives 10000000 + 116444736000000000.
  return ns / 100 + 116444736000000000LL;
}

// Only the effective set counts; failing to read the capabilities counts as not having
// CAP_SYS_ADMIN.
bool HasSysAdmin() {
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return false;
  cap_flag_value_t v = CAP_CLEAR;
  bool ok = cap_get_flag(caps, CAP_SYS_ADMIN, CAP_EFFECTIVE, &v) == 0 && v == CAP_SET;
  cap_free(caps);
  return ok;
}

// Snapshots live in .strova/snapshots at the volume's root, which the
// volume's owner could swap for a link at any time: every step below goes
// through descriptors of the folder as checked, held while its snapshots
// live.
using HeldFolderPtr = std::shared_ptr<const fs::HeldFolder>;

void DeleteSnapshot(const fs::HeldFolder& folder, const std::string& name) {
  // Cleared so BtrfsErrorText adds system text only when the library set errno; a failed deletion
  // is only logged.
  errno = 0;
  enum btrfs_util_error err = btrfs_util_delete_subvolume_fd(folder.Fd(), name.c_str(), 0);
  if (err != BTRFS_UTIL_OK) {
    log::Warn("Failed to delete snapshot", "path", folder.Shown() + "/" + name, "error",
              BtrfsErrorText(err, errno));
  }
}

// The snapshot folder of the volume mounted at `volume_fd`, created private
// when missing; `shown` names it in messages.
Result<HeldFolderPtr> OpenSnapshotFolder(int volume_fd, const std::string& volume) {
  std::string root = volume;
  // "/mnt/data" becomes "/mnt/data/" and "/" stays "/", so messages read
  // "/mnt/data/.strova/snapshots".
  if (root.empty() || root.back() != '/') root.push_back('/');
  const std::string path = kSnapshotFolder;  // ".strova/snapshots"
  // The folder path is split at its first slash, ".strova" and "snapshots", and each level is
  // opened relative to its parent's descriptor.
  const std::string strova_name = path.substr(0, path.find('/'));
  const std::string snaps_name = path.substr(path.find('/') + 1);
  auto [strova, err] = fs::OpenPrivateFolderAt(volume_fd, strova_name, root + strova_name,
                                               fs::FolderMode::kCreate, /*take_over=*/true);
  if (err) return err;
  const std::string shown = root + kSnapshotFolder;
  auto [snaps, serr] = fs::OpenPrivateFolderAt(strova.Get(), snaps_name, shown,
                                               fs::FolderMode::kCreate, /*take_over=*/true);
  if (serr) return serr;
  return fs::HoldFolder(std::move(snaps), shown);
}

// Removes snapshots that no live object of this process owns.
void SweepLeftovers(const HeldFolderPtr& folder) {
  // A descriptor of its own, so the listing leaves the held one's position alone.
  fs::UniqueFd list(::openat(folder->Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // If the folder cannot be listed, the sweep is skipped and snapshot creation goes ahead.
  if (!list.Valid()) return;
  std::vector<std::string> stale;
  // A failed read ends the listing: what was listed is still removed.
  (void)fs::ForEachDirectoryEntry(list.Get(), folder->Shown(), [&](std::string_view entry) {
    Guid ignored;
    // Only GUID-shaped names are candidates; other entries in the folder are never touched.
    if (!Guid::Parse(entry, &ignored)) return;
    const std::string name(entry);
    // O_NOFOLLOW makes a symbolic link fail to open, so it is skipped, not followed.
    int sub = ::openat(folder->Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    const bool is_subvolume = btrfs_util_is_subvolume_fd(sub) == BTRFS_UTIL_OK;
    ::close(sub);
    // Ordinary folders with GUID names are left alone; only subvolumes are deleted.
    if (!is_subvolume) return;
    std::lock_guard<std::mutex> lock(g_live_mu);
    // The key is built as folder->path() plus "/" plus the name, the same form Create inserts into
    // g_live.
    if (g_live.count(folder->path() + "/" + name) == 0) stale.push_back(name);
  });
  // Deletion waits until the listing is done, so the folder does not change while it is being
  // read.
  for (const std::string& name : stale) {
    log::Info("Removing leftover snapshot", "path", folder->Shown() + "/" + name);
    DeleteSnapshot(*folder, name);
  }
}

// Every step here completes before the call returns; the operation only
// carries the outcome.
class CompletedAsync final : public RefCounted<IVssAsync, &IID_IVssAsync> {
 public:
  explicit CompletedAsync(HRESULT status) : status_(status) {}

  // Nothing runs after the call, so there is nothing to cancel, and Wait returns at once whatever
  // its timeout.
  HRESULT Cancel() override { return VSS_S_ASYNC_FINISHED; }
  HRESULT Wait(uint32_t) override { return S_OK; }
  HRESULT QueryStatus(HRESULT* status, int32_t*) override {
    *status = status_;
    return S_OK;
  }

 private:
  ~CompletedAsync() override = default;
  HRESULT status_;
};

// Always returns S_OK; a failed step shows only through the status, so DoSnapshotSet's caller must
// call QueryStatus to see a creation error.
HRESULT Completed(HRESULT status, IUnknown** out) {
  *out = new CompletedAsync(status);
  return S_OK;
}

class BtrfsBackupComponents final : public RefCounted<IVssBackupComponents, &IID_IVssBackupComponents> {
 public:
  // Once only: a second call returns VSS_E_BAD_STATE. Most other steps refuse to run before it;
  // SetContext, IsVolumeSupported, GetSnapshotProperties and DeleteSnapshots do not check it.
  HRESULT InitializeForBackup(const char*) override {
    if (initialized_) return VSS_E_BAD_STATE;
    initialized_ = true;
    return S_OK;
  }
  HRESULT SetBackupState(bool, bool, int32_t, bool) override { return initialized_ ? S_OK : VSS_E_BAD_STATE; }
  HRESULT GatherWriterMetadata(IUnknown** async) override { return Step(async); }
  HRESULT PrepareForBackup(IUnknown** async) override { return Step(async); }
  HRESULT AbortBackup() override { return initialized_ ? S_OK : VSS_E_BAD_STATE; }
  HRESULT GatherWriterStatus(IUnknown** async) override { return Step(async); }
  HRESULT FreeWriterStatus() override { return initialized_ ? S_OK : VSS_E_BAD_STATE; }
  HRESULT BackupComplete(IUnknown** async) override { return Step(async); }
  HRESULT SetContext(int32_t context) override {
    // Only the backup context is accepted.
    return context == VSS_CTX_BACKUP ? S_OK : VSS_E_UNSUPPORTED_CONTEXT;
  }

  HRESULT StartSnapshotSet(Guid* id) override {
    if (!initialized_) return VSS_E_BAD_STATE;
    // Only one set may be open at a time. After DoSnapshotSet another set can start; snapshots
    // already created stay in snapshots_ and are skipped when the next set is taken.
    if (set_open_) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    set_open_ = true;
    set_id_ = Guid::Random();
    *id = set_id_;
    return S_OK;
  }

  // The provider must be GUID_NULL or kBtrfsProviderId, and the volume must be the root of a btrfs
  // subvolume. Adding the same volume twice adds two entries, and each is snapshotted.
  HRESULT AddToSnapshotSet(const std::string& volume, const Guid& provider, Guid* id) override {
    if (!set_open_) return VSS_E_BAD_STATE;
    bool supported = false;
    if (HRESULT hr = IsVolumeSupported(provider, volume, &supported); hr != S_OK) return hr;
    if (!supported) return VSS_E_VOLUME_NOT_SUPPORTED;
    // The id is handed out now; path stays empty until Create succeeds.
    Snapshot s;
    s.id = Guid::Random();
    s.volume = volume;
    snapshots_.push_back(s);
    *id = s.id;
    return S_OK;
  }

  HRESULT DoSnapshotSet(IUnknown** async) override {
    if (!set_open_ || snapshots_.empty()) return VSS_E_BAD_STATE;
    // The set is closed before creating, even if creation fails. Entries left uncreated keep an
    // empty path, so the next DoSnapshotSet after a new StartSnapshotSet tries them again.
    set_open_ = false;
    HRESULT status = VSS_S_ASYNC_FINISHED;
    for (Snapshot& s : snapshots_) {
      if (!s.path.empty()) continue;
      // Stops at the first failure; snapshots created before it remain.
      if (HRESULT hr = Create(s); hr != S_OK) {
        status = hr;
        break;
      }
    }
    return Completed(status, async);
  }

  // Removes the first created entry with this id. The entry stays in snapshots_ with an empty
  // path, so a second call for the same id returns VSS_E_OBJECT_NOT_FOUND; not_deleted is always
  // GUID_NULL.
  HRESULT DeleteSnapshots(const Guid& id, int32_t type, bool, int32_t* deleted, Guid* not_deleted) override {
    *deleted = 0;
    *not_deleted = GUID_NULL;
    if (type != VSS_OBJECT_SNAPSHOT) return E_INVALIDARG;
    for (Snapshot& s : snapshots_) {
      if (!(s.id == id) || s.path.empty()) continue;
      Remove(s);
      *deleted = 1;
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }

  HRESULT GetSnapshotProperties(const Guid& id, SnapshotProp* prop) override {
    for (const Snapshot& s : snapshots_) {
      // Entries not created, or already deleted, are treated as unknown ids.
      if (!(s.id == id) || s.path.empty()) continue;
      *prop = SnapshotProp{};
      prop->snapshot_id = s.id;
      prop->snapshot_set_id = set_id_;
      prop->snapshots_count = static_cast<int32_t>(snapshots_.size());
      // The device object is the snapshot's folder path, from which the snapshot's files are read.
      prop->snapshot_device_object = s.path;
      prop->original_volume_name = s.volume;
      prop->originating_machine = HostName();
      prop->service_machine = prop->originating_machine;
      prop->provider_id = kBtrfsProviderId;
      prop->snapshot_attributes = 0;  // non-persistent, auto-released
      prop->creation_timestamp = s.created;
      prop->status = VSS_SS_CREATED;
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }

  HRESULT IsVolumeSupported(const Guid& provider, const std::string& volume, bool* supported) override {
    *supported = false;
    // Another provider's id is not an error: S_OK with supported left false.
    if (!(provider == GUID_NULL) && !(provider == kBtrfsProviderId)) return S_OK;
    errno = 0;
    enum btrfs_util_error err = btrfs_util_is_subvolume(volume.c_str());
    if (err == BTRFS_UTIL_OK) {
      *supported = true;
      return S_OK;
    }
    // These two errors mean a plain "no". Any other error means the answer is unknown, and it is
    // reported through errno.
    if (err == BTRFS_UTIL_ERROR_NOT_BTRFS || err == BTRFS_UTIL_ERROR_NOT_SUBVOLUME) return S_OK;
    int saved = errno;
    log::Debug("Cannot tell whether the volume can be snapshotted", "path", volume, "error",
               BtrfsErrorText(err, saved));
    return FromErrno(saved);
  }

 private:
  struct Snapshot {
    Guid id;
    std::string volume;
    // Create sets path only after the snapshot exists, and Remove clears it; a nonempty path marks
    // a live snapshot everywhere else.
    std::string path;  // set once the snapshot exists: the held folder's path and name
    // Keeps the checked folder's descriptor open for as long as the snapshot exists, so the
    // deletion goes through the same folder.
    HeldFolderPtr folder;
    // Ticks from NowFiletime.
    int64_t created = 0;
  };

  // Each created snapshot is deleted; Remove skips entries with an empty path.
  ~BtrfsBackupComponents() override {
    for (Snapshot& s : snapshots_) Remove(s);
  }

  HRESULT Step(IUnknown** async) {
    if (!initialized_) return VSS_E_BAD_STATE;
    return Completed(VSS_S_ASYNC_FINISHED, async);
  }

  HRESULT Create(Snapshot& s) {
    fs::UniqueFd volume_fd(::open(s.volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!volume_fd.Valid()) {
      int saved = errno;
      log::Warn("Failed to open volume", "path", s.volume, "error", std::strerror(saved));
      return FromErrno(saved);
    }
    auto [folder, err] = OpenSnapshotFolder(volume_fd.Get(), s.volume);
    if (err) {
      log::Warn("Failed to create snapshot folder", "volume", s.volume, "error", err);
      // An error without a system errno maps as EACCES, so it is reported as E_ACCESSDENIED.
      return FromErrno(SysErrnoOf(err).value_or(EACCES));
    }
    // Runs for every snapshot taken, before its own name exists in the folder.
    SweepLeftovers(folder);
    const std::string name = s.id.String();
    const std::string path = folder->path() + "/" + name;
    {
      // Registered before the snapshot appears, so a sweep run by another object in this process
      // cannot delete it mid-creation.
      std::lock_guard<std::mutex> lock(g_live_mu);
      g_live.insert(path);
    }
    errno = 0;
    enum btrfs_util_error berr = btrfs_util_create_snapshot_fd2(
        volume_fd.Get(), folder->Fd(), name.c_str(), BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY, nullptr,
        nullptr);
    if (berr != BTRFS_UTIL_OK) {
      int saved = errno;
      log::Warn("Failed to create snapshot", "path", folder->Shown() + "/" + name, "error",
                BtrfsErrorText(berr, saved));
      std::lock_guard<std::mutex> lock(g_live_mu);
      // Dropped from the live set so that anything the failed call left behind is later swept.
      g_live.erase(path);
      return FromErrno(saved);
    }
    s.path = path;
    s.folder = std::move(folder);
    s.created = NowFiletime();
    return S_OK;
  }

  void Remove(Snapshot& s) {
    if (s.path.empty()) return;
    // A failed deletion is only logged, and the entry is still cleared below, so the next sweep of
    // that volume retries it as a leftover.
    DeleteSnapshot(*s.folder, s.id.String());
    {
      std::lock_guard<std::mutex> lock(g_live_mu);
      g_live.erase(s.path);
    }
    s.path.clear();
    // Releases this snapshot's hold on the folder.
    s.folder.reset();
  }

  bool initialized_ = false;
  bool set_open_ = false;
  Guid set_id_;
  std::vector<Snapshot> snapshots_;
};

class BtrfsPlatform final : public Platform {
 public:
  // There is nothing to initialise on this platform.
  void CoInitialize() override {}
  HRESULT CreateVssBackupComponents(IUnknown** out) override {
    *out = nullptr;
    // On refusal, out stays null.
    if (!HasSysAdmin()) return E_ACCESSDENIED;
    *out = new BtrfsBackupComponents();
    return S_OK;
  }
};

}  // namespace

std::shared_ptr<Platform> NewBtrfsPlatform() { return std::make_shared<BtrfsPlatform>(); }

// Each call returns a new btrfs platform.
std::shared_ptr<Platform> DefaultPlatform() { return NewBtrfsPlatform(); }

}  // namespace strova::platform::vss
