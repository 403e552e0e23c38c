/*
 * Wraps the snapshot platform's backup-components and asynchronous-operation objects in classes
 * whose methods turn result codes into Error or Result values, and drives them through one
 * snapshot's life. Calls that start work return an IUnknown that AsAsync queries for the
 * asynchronous interface; doAsyncOperation then waits on it, checks its status, and always cancels
 * and releases it. CreateSnapshot creates and initialises the components object and stores it in
 * components_. Create then runs context, backup state, writer metadata, volume support, snapshot
 * set, prepare, snapshot and properties in that order, and any failure aborts the backup and drops
 * the object. Release later runs Complete and then drops the object, which returns the snapshotter
 * to idle.
 */
#include "vss/snapshotter.h"

#include <algorithm>

#include "core/text.h"

namespace strova::vss {
namespace {

namespace pv = platform::vss;

// Prefixes the method with the interface name; e.g. CallError("SetContext", 0x80042302) yields
// "VSS error: IVssBackupComponents.SetContext: <code text> (0x80042302)".
Error CallError(std::string_view method, HRESULT hr) {
  return VssError{"IVssBackupComponents." + std::string(method), hr}.AsError();
}

// The returned object as an asynchronous operation; null when it is none.
// The returned object's own reference is released either way.
std::unique_ptr<IVssAsync> AsAsync(pv::IUnknown* unknown, HRESULT* query_hr) {
  *query_hr = pv::S_OK;
  // A null object yields E_NOINTERFACE without any Release, since there is nothing to release.
  if (unknown == nullptr) {
    *query_hr = pv::E_NOINTERFACE;
    return nullptr;
  }
  pv::IUnknown* out = nullptr;
  HRESULT hr = unknown->QueryInterface(IID_IVssAsync, &out);
  // The incoming reference is dropped whether or not the query worked, so on success the only
  // reference left is the one the query added, owned by the returned wrapper.
  unknown->Release();
  // The query may succeed yet hand back an object of another type; the cast catches that, and the
  // stray reference is released below.
  auto* async = dynamic_cast<pv::IVssAsync*>(out);
  if (hr != pv::S_OK || async == nullptr) {
    if (out != nullptr) out->Release();
    *query_hr = hr != pv::S_OK ? hr : pv::E_NOINTERFACE;
    return nullptr;
  }
  return std::make_unique<IVssAsync>(async);
}

// The three async-starting calls that report no error when the returned
// object is no operation.
template <class Call>
AsyncResult StartAsync(std::string_view method, Call call) {
  pv::IUnknown* unknown = nullptr;
  // The call fills in `unknown`, and may do so even when it fails.
  HRESULT hr = call(&unknown);
  if (hr != pv::S_OK) {
    if (unknown != nullptr) unknown->Release();
    return {nullptr, CallError(method, hr)};
  }
  HRESULT query_hr;
  // The query code is not used: a missing operation comes back as a null op with no error, and
  // FinishAsyncStep then reports "failed to return a valid IVssAsync object".
  return {AsAsync(unknown, &query_hr), Error()};
}

std::string GuidText(const pv::Guid& g) { return g.String(); }

// Creation time: 100 ns ticks since 1601 to whole seconds, local time.
Time InstallDate(int64_t filetime) {
  // Shifts the epoch from 1601 to 1970 and drops sub-second ticks by truncating division. For
  // example, 133000000000000000 minus 116444736000000000 is 16555264000000000 ticks, which is
  // 1655526400 seconds.
  int64_t seconds = (filetime - 116444736000000000LL) / 10000000LL;
  return Time::Unix(seconds, 0);
}

}  // namespace

// ---- attributes and details ----

VSS_VOLUME_SNAPSHOT_ATTRIBUTES VSS_VOLUME_SNAPSHOT_ATTRIBUTES::FromMask(int32_t mask) {
  // The mask is read as unsigned so each bit is tested without sign effects; bits above 18 are
  // ignored.
  auto bit = [mask](int n) { return (static_cast<uint32_t>(mask) & (1u << n)) != 0; };
  VSS_VOLUME_SNAPSHOT_ATTRIBUTES a;
  a.Persistent = bit(0);
  a.NoAutoRecovery = bit(1);
  a.ClientAccessible = bit(2);
  a.NoAutoRelease = bit(3);
  a.NoWriters = bit(4);
  a.Transportable = bit(5);
  a.NotSurfaced = bit(6);
  a.NotTransacted = bit(7);
  a.HardwareAssisted = bit(8);
  a.Differential = bit(9);
  a.Plex = bit(10);
  a.Imported = bit(11);
  a.ExposedLocally = bit(12);
  a.ExposedRemotely = bit(13);
  a.AutoRecover = bit(14);
  a.RollbackRecovery = bit(15);
  a.DelayedPostSnapshot = bit(16);
  a.TXFRecovery = bit(17);
  a.FileShare = bit(18);
  return a;
}

std::string VSS_VOLUME_SNAPSHOT_ATTRIBUTES::String() const {
  // E.g. mask 0 gives "Non-Persistent, Auto recovered"; only these three of the nineteen flags
  // appear in the text.
  std::string out = Persistent ? "Persistent" : "Non-Persistent";
  out += NoAutoRecovery ? ", No Autorecovery" : ", Auto recovered";
  if (TXFRecovery) out += ", TxF recovery enforced";
  return out;
}

Error SnapshotDetails::Validate() const {
  // Fields are checked in this order, so only the first missing one is named. Attributes is never
  // reported missing, because its flag is always false.
  const std::pair<const char*, bool> fields[] = {
      {"ShadowCopyId", Id.empty()},
      {"Provider", ProviderID.empty()},
      {"Status", Status.empty()},
      {"ShadowCopyVolume", DeviceObject.empty()},
      {"OriginalVolume", VolumeName.empty()},
      {"OriginatingMachine", OriginatingMachine.empty()},
      {"ServiceMachine", ServiceMachine.empty()},
      {"ExposedName", ExposedName.empty()},
      {"Attributes", false},
      {"InstallDate", InstallDate.IsZero()},
  };
  for (const auto& [name, missing] : fields) {
    if (missing) return Error::New(StrFormat("snapshot details are missing %s property", name));
  }
  return {};
}

Error Snapshot::Validate() const {
  // Id is checked before the path, so a snapshot lacking both is reported as missing Id.
  if (Id.empty()) return Error::New("snapshot is missing Id property");
  if (DeviceObjectPath.empty()) return Error::New("snapshot is missing DeviceObjectPath property");
  return {};
}

SnapshotDetails ParseProperties(const VssSnapshotProperties& p) {
  SnapshotDetails d;
  d.Id = GuidText(p.snapshot_id);
  d.ProviderID = GuidText(p.provider_id);
  d.Status = SnapshotStateString(p.status);
  d.DeviceObject = p.snapshot_device_object;
  d.VolumeName = p.original_volume_name;
  d.OriginatingMachine = p.originating_machine;
  d.ServiceMachine = p.service_machine;
  d.ExposedName = p.exposed_name;
  d.Attributes = VSS_VOLUME_SNAPSHOT_ATTRIBUTES::FromMask(p.snapshot_attributes);
  d.InstallDate = InstallDate(p.creation_timestamp);
  return d;
}

// ---- asynchronous operations ----

void IVssAsync::Cancel() {
  // The cancel result is ignored; the null check makes this a no-op after Release.
  if (p_ != nullptr) (void)p_->Cancel();
}

Error IVssAsync::Wait(int64_t milliseconds) {
  // Clamps to a 32-bit millisecond range: negative becomes 0, and values past UINT32_MAX become
  // UINT32_MAX. The snapshotter always passes at least kMinVssTimeout.
  auto ms = static_cast<uint32_t>(std::clamp<int64_t>(milliseconds, 0, UINT32_MAX));
  // p_ is used unchecked, so Wait and QueryStatus must not be called after Release.
  HRESULT hr = p_->Wait(ms);
  if (hr != pv::S_OK) return VssError{"IVssAsync.Wait", hr}.AsError();
  return {};
}

Result<HRESULT> IVssAsync::QueryStatus() {
  HRESULT status = 0;
  // The status is written through the first argument; the second is passed as null.
  HRESULT hr = p_->QueryStatus(&status, nullptr);
  if (hr != pv::S_OK) return VssError{"IVssAsync.QueryStatus", hr}.AsError();
  return status;
}

void IVssAsync::Release() {
  if (p_ != nullptr) {
    // Clearing p_ makes a second Release, including the one in the destructor, do nothing.
    p_->Release();
    p_ = nullptr;
  }
}

Error doAsyncOperation(std::unique_ptr<IVssAsync> op, int64_t timeout) {
  // The guard's destructor runs on every return, success included, so the operation is always
  // cancelled and then released. The wrapper's own destructor afterwards finds p_ null and
  // releases nothing more.
  struct Finish {
    IVssAsync* op;
    ~Finish() {
      op->Cancel();
      op->Release();
    }
  } finish{op.get()};
  // A failed wait returns before the status query, so that step's recorded calls lack QueryStatus.
  if (Error err = op->Wait(timeout)) return err;
  auto [status, err] = op->QueryStatus();
  if (err) return err;
  // Only FINISHED counts as success; pending after a successful wait, cancelled, or any other
  // status becomes an error.
  switch (status) {
    case VSS_S_ASYNC_FINISHED:
      return {};
    case VSS_S_ASYNC_PENDING:
      return Error::New("async operation is pending");
    case VSS_S_ASYNC_CANCELLED:
      return Error::New("async operation was cancelled");
    default:
      // Other statuses print in lowercase hex, e.g. 0x8004230F becomes "0x8004230f".
      return Error::New(StrFormat("async operation returned bad status - 0x%x", status));
  }
}

namespace {

// One asynchronous step of a snapshot's creation or release: the call that
// started it, then the wait for it. `head` is "<tag> - Shadow copy creation
// failed: <method>"; the call's own failure follows it with `call_sep`, a
// failed wait with `wait_sep`.
Error FinishAsyncStep(AsyncResult r, int64_t timeout, const std::string& head,
                      std::string_view call_sep = ", err: ",
                      std::string_view wait_sep = " didn't finish properly, err: ") {
  // A failed call takes precedence; its error text is appended after head and call_sep.
  if (r.err) return Flatten(r.err, head + std::string(call_sep));
  // The call succeeded but its returned object was not an asynchronous operation.
  if (!r.op) return Error::New(head + " failed to return a valid IVssAsync object");
  // The operation is moved in, so doAsyncOperation owns it and disposes of it whatever the result.
  if (Error err = doAsyncOperation(std::move(r.op), timeout)) return Flatten(err, head + std::string(wait_sep));
  return {};
}

}  // namespace

// ---- backup components ----

Error IVssBackupComponents::InitializeForBackup() {
  HRESULT hr = p_->InitializeForBackup(nullptr);
  return hr == pv::S_OK ? Error() : CallError("InitializeForBackup", hr);
}

Error IVssBackupComponents::SetBackupState(bool select_components, bool backup_bootable_system_state,
                                           int32_t backup_type, bool partial_file_support) {
  HRESULT hr = p_->SetBackupState(select_components, backup_bootable_system_state, backup_type,
                                  partial_file_support);
  return hr == pv::S_OK ? Error() : CallError("SetBackupState", hr);
}

AsyncResult IVssBackupComponents::GatherWriterMetadata() {
  // The lambda captures this by reference and only passes `out` through for the returned object.
  return StartAsync("GatherWriterMetadata", [&](pv::IUnknown** out) { return p_->GatherWriterMetadata(out); });
}

AsyncResult IVssBackupComponents::PrepareForBackup() {
  pv::IUnknown* unknown = nullptr;
  HRESULT hr = p_->PrepareForBackup(&unknown);
  if (hr != pv::S_OK) {
    if (unknown != nullptr) unknown->Release();
    return {nullptr, CallError("PrepareForBackup", hr)};
  }
  // Unlike its siblings, this call reports a failed query as its error.
  HRESULT query_hr;
  std::unique_ptr<IVssAsync> op = AsAsync(unknown, &query_hr);
  // query_hr is either the query's failure or E_NOINTERFACE for a null or wrong-type object. It is
  // reported under "QueryInterface failed" with no interface prefix.
  if (!op) return {nullptr, VssError{"QueryInterface failed", query_hr}.AsError()};
  return {std::move(op), Error()};
}

Error IVssBackupComponents::AbortBackup() {
  HRESULT hr = p_->AbortBackup();
  return hr == pv::S_OK ? Error() : CallError("AbortBackup", hr);
}

AsyncResult IVssBackupComponents::GatherWriterStatus() {
  return StartAsync("GatherWriterStatus", [&](pv::IUnknown** out) { return p_->GatherWriterStatus(out); });
}

Error IVssBackupComponents::FreeWriterStatus() {
  HRESULT hr = p_->FreeWriterStatus();
  return hr == pv::S_OK ? Error() : CallError("FreeWriterStatus", hr);
}

AsyncResult IVssBackupComponents::BackupComplete() {
  return StartAsync("BackupComplete", [&](pv::IUnknown** out) { return p_->BackupComplete(out); });
}

Error IVssBackupComponents::SetContext(int32_t context) {
  HRESULT hr = p_->SetContext(context);
  return hr == pv::S_OK ? Error() : CallError("SetContext", hr);
}

Result<pv::Guid> IVssBackupComponents::StartSnapshotSet() {
  pv::Guid id;
  HRESULT hr = p_->StartSnapshotSet(&id);
  if (hr != pv::S_OK) return CallError("StartSnapshotSet", hr);
  return id;
}

Result<pv::Guid> IVssBackupComponents::AddToSnapshotSet(const std::string& volume) {
  pv::Guid id;
  // The returned identifier is the volume's snapshot id, later passed to GetSnapshotProperties.
  HRESULT hr = p_->AddToSnapshotSet(volume, pv::GUID_NULL, &id);
  if (hr != pv::S_OK) return CallError("AddToSnapshotSet", hr);
  return id;
}

AsyncResult IVssBackupComponents::DoSnapshotSet() {
  return StartAsync("DoSnapshotSet", [&](pv::IUnknown** out) { return p_->DoSnapshotSet(out); });
}

Result<VssSnapshotProperties> IVssBackupComponents::GetSnapshotProperties(const pv::Guid& id) {
  VssSnapshotProperties props;
  HRESULT hr = p_->GetSnapshotProperties(id, &props);
  if (hr != pv::S_OK) return CallError("GetSnapshotProperties", hr);
  return props;
}

Result<bool> IVssBackupComponents::IsVolumeSupported(const std::string& volume) {
  bool supported = false;
  // supported starts false, so the result is false unless the platform sets it.
  HRESULT hr = p_->IsVolumeSupported(pv::GUID_NULL, volume, &supported);
  if (hr != pv::S_OK) return CallError("IsVolumeSupported", hr);
  return supported;
}

void IVssBackupComponents::Release() {
  if (p_ != nullptr) {
    p_->Release();
    p_ = nullptr;
  }
}

Result<std::unique_ptr<IVssBackupComponents>> LoadAndInitVSS(pv::Platform& platform) {
  pv::IUnknown* unknown = nullptr;
  HRESULT hr = platform.CreateVssBackupComponents(&unknown);
  // Access denied (0x80070005) gets its own message. Other failures print the code in unsigned
  // decimal, e.g. 0x80004005 as 2147500037.
  if (hr == E_ACCESSDENIED) return Error::New("VSS_CREATE - Only administrators can create shadow copies");
  if (hr != pv::S_OK) return Error::New(StrFormat("VSS_CREATE - Failed to create the VSS backup component: %u", hr));
  // Success with no object is still a failure.
  if (unknown == nullptr) return Error::New("VSS_CREATE - Failed to create the VSS backup component");

  pv::IUnknown* out = nullptr;
  hr = unknown->QueryInterface(IID_IVssBackupComponents, &out);
  // The factory's reference is dropped as soon as the query has run, leaving only the queried
  // reference.
  unknown->Release();
  auto* raw = dynamic_cast<pv::IVssBackupComponents*>(out);
  if (hr != pv::S_OK || raw == nullptr) {
    if (out != nullptr) out->Release();
    return Error::New("VSS_CREATE - Failed to create the VSS backup component");
  }
  auto components = std::make_unique<IVssBackupComponents>(raw);
  if (Error err = components->InitializeForBackup()) {
    // The object is released here because components_ is not set yet, so no AbortBackup follows
    // this failure.
    components->Release();
    return Flatten(err, "VSS_INIT - Shadow copy creation failed: InitializeForBackup, err: ");
  }
  return components;
}

// ---- snapshotter ----

Snapshotter::Snapshotter(std::shared_ptr<pv::Platform> platform) : platform_(std::move(platform)) {}

// Any error from completing a still-held snapshot is dropped, since a destructor cannot return it.
Snapshotter::~Snapshotter() { (void)Release(); }

Result<Snapshot> Snapshotter::CreateSnapshot(const std::string& drive, bool bootable, int64_t timeout) {
  // Checked before any platform call, so a second creation while in use changes nothing.
  if (components_) return Error::New("snapshotter is already in use");
  platform_->CoInitialize();
  // E.g. 1000 ms becomes 180000 ms; 600000 ms stays as given.
  timeout_ = std::max(timeout, kMinVssTimeout);
  auto [components, err] = LoadAndInitVSS(*platform_);
  // components_ stays empty on this path, so the snapshotter remains idle and no abort is issued.
  if (err) return err;
  // Stored before Create runs, since Create and Complete reach the object only through
  // components_.
  components_ = std::move(components);

  auto result = Create(drive, bootable);
  if (result.err) {
    (void)components_->AbortBackup();
    components_->Release();
    components_.reset();
  }
  return result;
}

Result<Snapshot> Snapshotter::Create(const std::string& drive, bool bootable) {
  IVssBackupComponents& c = *components_;
  // The context is set first, then the backup state. The state asks for no component selection, a
  // copy-type backup and no partial-file support, and passes `bootable` through.
  if (Error err = c.SetContext(VSS_CTX_BACKUP)) return err;
  if (Error err = c.SetBackupState(false, bootable, VSS_BT_COPY, false)) return err;

  if (Error err = FinishAsyncStep(c.GatherWriterMetadata(), timeout_,
                                  "VSS_GATHER - Shadow copy creation failed: GatherWriterMetadata")) {
    return err;
  }

  {
    // Both a failed query and a "not supported" answer end creation under the VSS_VOLUME_SUPPORT
    // tag.
    auto [supported, err] = c.IsVolumeSupported(drive);
    if (err || !supported) {
      // A provider that answered "not supported" gave no error; say so rather
      // than leave the cause empty in the fallback warning.
      std::string cause = err ? err.Text() : std::string(kVolumeNotSupported);
      return Error::New(StrFormat("VSS_VOLUME_SUPPORT - snapshots are not supported for drive %s, err: %s",
                                  drive.c_str(), cause.c_str()));
    }
  }

  // The set id itself is not kept; only the error matters.
  if (auto [set_id, err] = c.StartSnapshotSet(); err) {
    return Flatten(err, "VSS_START - Shadow copy creation failed: StartSnapshotSet, err ");
  }
  auto [snapshot_id, add_err] = c.AddToSnapshotSet(drive);
  if (add_err) return Flatten(add_err, "VSS_ADD - Shadow copy creation failed: AddToSnapshotSet, err: ");

  // This step uses its own separators: " returned, err: " after the call, and " didn't finish
  // properly, err " without a colon after the wait.
  if (Error err = FinishAsyncStep(c.PrepareForBackup(), timeout_,
                                  "VSS_PREPARE - Shadow copy creation failed: PrepareForBackup", " returned, err: ",
                                  " didn't finish properly, err ")) {
    return err;
  }
  if (Error err = FinishAsyncStep(c.DoSnapshotSet(), timeout_,
                                  "VSS_SNAPSHOT - Shadow copy creation failed: DoSnapshotSet")) {
    return err;
  }

  auto [props, perr] = c.GetSnapshotProperties(snapshot_id);
  if (perr) return Flatten(perr, "VSS_PROPERTIES - GetSnapshotProperties, err: ");
  Snapshot s;
  // Id comes from the id AddToSnapshotSet returned, Details.Id from the properties' own copy; a
  // successful creation has them equal.
  s.Id = GuidText(snapshot_id);
  s.Drive = drive;
  s.Details = ParseProperties(props);
  // The platform's separator, so the path can serve as the volume's root.
  s.DeviceObjectPath = s.Details.DeviceObject + "/";
  // A failure here is returned as a creation error, so CreateSnapshot aborts and releases as for
  // any other step.
  if (Error err = s.Validate()) return err;
  return s;
}

Error Snapshotter::Complete() {
  // Only called from Release, after it has checked that components_ is set.
  IVssBackupComponents& c = *components_;
  // Steps run in order and stop at the first failure, so a failed BackupComplete leaves the
  // writer-status calls unmade.
  if (Error err = FinishAsyncStep(c.BackupComplete(), timeout_,
                                  "VSS_COMPLETE - Shadow copy creation failed: BackupComplete")) {
    return err;
  }
  if (Error err = FinishAsyncStep(c.GatherWriterStatus(), timeout_,
                                  "VSS_GATHER - Shadow copy creation failed: GatherWriterStatus")) {
    return err;
  }
  if (Error err = c.FreeWriterStatus()) {
    return Flatten(err, "VSS_GATHER - Shadow copy creation failed: FreeWriterStatus, err: ");
  }
  return {};
}

Error Snapshotter::Release() {
  if (!components_) return {};
  // Release does not abort the backup. Whatever Complete returns, the object is released and the
  // snapshotter becomes idle.
  Error err = Complete();
  components_->Release();
  components_.reset();
  return err;
}

}  // namespace strova::vss
