// Point-in-time snapshots of one volume: the steps that take a
// non-persistent, copy-type snapshot through the snapshot platform, and its
// release. Every failure is an error whose text begins with the step's tag
// (VSS_CREATE, VSS_INIT, ...); a failed platform call is described by the
// call, the result code's text and the code. After a failure past the
// creation of the backup-components object the backup is aborted and the
// object released, so no snapshot outlives a failed creation.
//
// One snapshotter serves one volume and one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <string_view>

#include "core/result.h"
#include "core/timeval.h"
#include "platform/vss/vss_api.h"
#include "vss/hresult.h"

namespace strova::vss {

// The least number of milliseconds allowed to an asynchronous step.
inline constexpr int64_t kMinVssTimeout = 180000;
// The cause in the VSS_VOLUME_SUPPORT failure when no snapshot provider
// supports the volume (on Linux: a volume that is not a btrfs subvolume).
inline constexpr std::string_view kVolumeNotSupported =
    "no snapshot provider supports this volume";
// The platform's codes and identifiers, defined once in platform/vss.
using platform::vss::E_ACCESSDENIED;
using platform::vss::IID_IVssAsync;
using platform::vss::IID_IVssBackupComponents;
using platform::vss::VSS_BT_COPY;
using platform::vss::VSS_CTX_BACKUP;
using platform::vss::VSS_S_ASYNC_CANCELLED;
using platform::vss::VSS_S_ASYNC_FINISHED;
using platform::vss::VSS_S_ASYNC_PENDING;

using VssSnapshotProperties = platform::vss::SnapshotProp;

// Bits 0 to 18 of a snapshot's attribute mask.
struct VSS_VOLUME_SNAPSHOT_ATTRIBUTES {
  bool Persistent = false;
  bool NoAutoRecovery = false;
  bool ClientAccessible = false;
  bool NoAutoRelease = false;
  bool NoWriters = false;
  bool Transportable = false;
  bool NotSurfaced = false;
  bool NotTransacted = false;
  bool HardwareAssisted = false;
  bool Differential = false;
  bool Plex = false;
  bool Imported = false;
  bool ExposedLocally = false;
  bool ExposedRemotely = false;
  bool AutoRecover = false;
  bool RollbackRecovery = false;
  bool DelayedPostSnapshot = false;
  bool TXFRecovery = false;
  bool FileShare = false;

  static VSS_VOLUME_SNAPSHOT_ATTRIBUTES FromMask(int32_t mask);
  // "Persistent" or "Non-Persistent", "No Autorecovery" or "Auto
  // recovered", and "TxF recovery enforced" when set, joined with ", ".
  // Kept though nothing in the agent calls it: part of the agreed record.
  std::string String() const;
};

struct SnapshotDetails {
  std::string Id;
  std::string ProviderID;
  std::string Status;
  std::string DeviceObject;
  std::string VolumeName;
  std::string OriginatingMachine;
  std::string ServiceMachine;
  std::string ExposedName;
  VSS_VOLUME_SNAPSHOT_ATTRIBUTES Attributes;
  Time InstallDate;  // whole seconds, local time

  // "snapshot details are missing <Name> property" for the first empty field.
  // Kept though nothing in the agent calls it: part of the agreed record.
  Error Validate() const;
};

struct Snapshot {
  std::string Id;     // "{XXXXXXXX-...}"
  std::string Drive;  // the volume name given to the creation
  SnapshotDetails Details;
  std::string DeviceObjectPath;  // the device object and a separator: the volume's root in the snapshot

  Error Validate() const;
};

SnapshotDetails ParseProperties(const VssSnapshotProperties& props);

// An asynchronous operation; holds one reference, released on destruction.
class IVssAsync {
 public:
  explicit IVssAsync(platform::vss::IVssAsync* p) : p_(p) {}
  ~IVssAsync() { Release(); }
  IVssAsync(const IVssAsync&) = delete;
  IVssAsync& operator=(const IVssAsync&) = delete;

  void Cancel();
  Error Wait(int64_t milliseconds);
  Result<HRESULT> QueryStatus();
  void Release();

 private:
  platform::vss::IVssAsync* p_;
};

// What the calls that start an asynchronous operation give: the operation
// (absent when the returned object was no operation) and the call's error.
struct AsyncResult {
  std::unique_ptr<IVssAsync> op;
  Error err;
};

// The backup-components object; holds one reference.
class IVssBackupComponents {
 public:
  explicit IVssBackupComponents(platform::vss::IVssBackupComponents* p) : p_(p) {}
  ~IVssBackupComponents() { Release(); }
  IVssBackupComponents(const IVssBackupComponents&) = delete;
  IVssBackupComponents& operator=(const IVssBackupComponents&) = delete;

  Error InitializeForBackup();
  Error SetBackupState(bool select_components, bool backup_bootable_system_state, int32_t backup_type,
                       bool partial_file_support);
  AsyncResult GatherWriterMetadata();
  AsyncResult PrepareForBackup();
  Error AbortBackup();
  AsyncResult GatherWriterStatus();
  Error FreeWriterStatus();
  AsyncResult BackupComplete();
  Error SetContext(int32_t context);
  Result<platform::vss::Guid> StartSnapshotSet();
  Result<platform::vss::Guid> AddToSnapshotSet(const std::string& volume);
  AsyncResult DoSnapshotSet();
  Result<VssSnapshotProperties> GetSnapshotProperties(const platform::vss::Guid& id);
  Result<bool> IsVolumeSupported(const std::string& volume);
  void Release();

 private:
  platform::vss::IVssBackupComponents* p_;
};

// Creates the backup-components object and initialises it for a backup.
Result<std::unique_ptr<IVssBackupComponents>> LoadAndInitVSS(platform::vss::Platform& platform);

// Waits for the operation and checks its status; cancels and releases it on
// every way out.
Error doAsyncOperation(std::unique_ptr<IVssAsync> op, int64_t timeout);

class Snapshotter {
 public:
  explicit Snapshotter(std::shared_ptr<platform::vss::Platform> platform);
  // Releases a snapshot still held.
  ~Snapshotter();
  Snapshotter(const Snapshotter&) = delete;
  Snapshotter& operator=(const Snapshotter&) = delete;

  // Takes a snapshot of the volume (its mount point). The timeout applies to
  // each asynchronous step and is raised to kMinVssTimeout.
  Result<Snapshot> CreateSnapshot(const std::string& drive, bool bootable, int64_t timeout);
  // Completes the backup and releases the object, which ends the snapshot;
  // an idle snapshotter succeeds at once.
  Error Release();

  bool InUse() const { return components_ != nullptr; }

 private:
  Result<Snapshot> Create(const std::string& drive, bool bootable);
  Error Complete();

  std::shared_ptr<platform::vss::Platform> platform_;
  std::unique_ptr<IVssBackupComponents> components_;
  int64_t timeout_ = 0;
};

}  // namespace strova::vss
