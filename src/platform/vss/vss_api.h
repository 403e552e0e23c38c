// The snapshot platform boundary: reference-counted objects with the calls of
// the platform's backup-components and asynchronous-operation interfaces,
// each returning an HRESULT. The step logic above it (strova::vss) is the
// same whatever implements these; on Linux the implementation takes
// read-only btrfs snapshots, and tests script failures through a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace strova::platform::vss {

using HRESULT = uint32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_ACCESSDENIED = 0x80070005;
inline constexpr HRESULT E_OUTOFMEMORY = 0x8007000E;
inline constexpr HRESULT E_INVALIDARG = 0x80070057;
inline constexpr HRESULT E_NOINTERFACE = 0x80004002;
inline constexpr HRESULT VSS_S_ASYNC_PENDING = 0x42309;
inline constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x4230A;
inline constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x4230B;
inline constexpr HRESULT VSS_E_BAD_STATE = 0x80042301;
inline constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = 0x80042308;
inline constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = 0x8004230C;
inline constexpr HRESULT VSS_E_UNEXPECTED_PROVIDER_ERROR = 0x8004230F;
inline constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = 0x80042316;
inline constexpr HRESULT VSS_E_UNSUPPORTED_CONTEXT = 0x8004231B;
inline constexpr HRESULT VSS_E_INSUFFICIENT_STORAGE = 0x8004231F;

// A GUID in the platform's layout.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
  std::string String() const;
  // Parses the braced form in either letter case; false when malformed.
  static bool Parse(std::string_view text, Guid* out);
  // A random (version 4) GUID.
  static Guid Random();
  bool operator==(const Guid& o) const;
};

inline constexpr Guid GUID_NULL{};

// Interface identifiers: {665c1d5f-c218-414d-a05d-7fef5f9d5c86} and
// {507C37B4-CF5B-4e95-B0AF-14EB9767467E}.
inline constexpr Guid IID_IVssBackupComponents{0x665c1d5f, 0xc218, 0x414d,
                                               {0xa0, 0x5d, 0x7f, 0xef, 0x5f, 0x9d, 0x5c, 0x86}};
inline constexpr Guid IID_IVssAsync{0x507C37B4, 0xCF5B, 0x4e95, {0xB0, 0xAF, 0x14, 0xEB, 0x97, 0x67, 0x46, 0x7E}};

inline constexpr int32_t VSS_CTX_BACKUP = 0;
inline constexpr int32_t VSS_BT_COPY = 5;
inline constexpr int32_t VSS_OBJECT_SNAPSHOT = 3;

// The snapshot property record.
struct SnapshotProp {
  Guid snapshot_id;
  Guid snapshot_set_id;
  int32_t snapshots_count = 0;
  std::string snapshot_device_object;
  std::string original_volume_name;
  std::string originating_machine;
  std::string service_machine;
  std::string exposed_name;
  std::string exposed_path;
  Guid provider_id;
  int32_t snapshot_attributes = 0;
  int64_t creation_timestamp = 0;  // 100 ns ticks since 1601
  int32_t status = 0;              // a snapshot state, 0..16
};

// A reference-counted platform object. A new object (or a successful
// QueryInterface) holds one reference that the receiver releases.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const Guid& iid, IUnknown** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IVssAsync : public IUnknown {
 public:
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait(uint32_t milliseconds) = 0;
  virtual HRESULT QueryStatus(HRESULT* status, int32_t* reserved) = 0;
};

// The calls that return an asynchronous operation hand out an IUnknown that
// the caller asks for IVssAsync.
class IVssBackupComponents : public IUnknown {
 public:
  virtual HRESULT InitializeForBackup(const char* xml) = 0;
  virtual HRESULT SetBackupState(bool select_components, bool backup_bootable_system_state, int32_t backup_type,
                                 bool partial_file_support) = 0;
  virtual HRESULT GatherWriterMetadata(IUnknown** async) = 0;
  virtual HRESULT PrepareForBackup(IUnknown** async) = 0;
  virtual HRESULT AbortBackup() = 0;
  virtual HRESULT GatherWriterStatus(IUnknown** async) = 0;
  virtual HRESULT FreeWriterStatus() = 0;
  virtual HRESULT BackupComplete(IUnknown** async) = 0;
  virtual HRESULT SetContext(int32_t context) = 0;
  virtual HRESULT StartSnapshotSet(Guid* snapshot_set_id) = 0;
  virtual HRESULT AddToSnapshotSet(const std::string& volume_name, const Guid& provider_id, Guid* snapshot_id) = 0;
  virtual HRESULT DoSnapshotSet(IUnknown** async) = 0;
  // Kept though nothing in the agent calls it: one of the agreed backup-components operations.
  virtual HRESULT DeleteSnapshots(const Guid& source_id, int32_t source_object_type, bool force_delete,
                                  int32_t* deleted_snapshots, Guid* non_deleted_snapshot_id) = 0;
  virtual HRESULT GetSnapshotProperties(const Guid& snapshot_id, SnapshotProp* prop) = 0;
  virtual HRESULT IsVolumeSupported(const Guid& provider_id, const std::string& volume_name, bool* supported) = 0;
};

// Where backup-components objects come from.
class Platform {
 public:
  virtual ~Platform() = default;
  // Prepares the calling thread for platform calls; nothing to do on Linux.
  virtual void CoInitialize() = 0;
  // A new object with one reference, or the failure.
  virtual HRESULT CreateVssBackupComponents(IUnknown** out) = 0;
};

// The platform of this system: read-only btrfs snapshots.
std::shared_ptr<Platform> DefaultPlatform();

}  // namespace strova::platform::vss
