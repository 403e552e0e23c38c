/*
 * Runs Snapshotter against a scripted fake platform that records every call by name. It checks the
 * exact call sequence, the error text, and that no references remain live. Expected sequences are
 * built from helpers: AsyncStep for one asynchronous step that finishes, and kCreateCalls and
 * kReleaseCalls for a whole creation and release. The failure tables script one failing call each
 * and compare only the tail of the recorded calls, from the failing call on. Each creation failure
 * is also retried, to show the snapshotter is idle and can start again.
 */
#include "vss/snapshotter.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/fakes/fake_vss_platform.h"

namespace strova::vss {
namespace {

using testsupport::FakeVssPlatform;
using ::testing::ElementsAreArray;

// Ends with a slash; the VSS_VOLUME_SUPPORT failures below expect this exact text in their
// message.
const char* const kDrive = "/mnt/data/";
constexpr HRESULT kUnexpected = 0x80042302;  // VSS_E_UNEXPECTED
// The code expected under "QueryInterface failed" when PrepareForBackup returns no operation.
constexpr HRESULT kNoInterface = 0x80004002;

// The text of a failed backup-components call, with the interface prefix that CallError adds.
std::string Call(const std::string& method, HRESULT hr = kUnexpected) {
  return VssError{"IVssBackupComponents." + method, hr}.Error();
}

// The calls of one asynchronous step that finishes: the call, the release
// of the object it returned, the wait, the status, and cancel and release.
std::vector<std::string> AsyncStep(const std::string& m) {
  return {m, m + ".Release", m + ".Wait", m + ".QueryStatus", m + ".Cancel", m + ".Release"};
}

// Joins the parts in order, so a sequence reads as steps in the order the code runs them.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// CoInitialize comes first, then the factory and the query; "Release(1)" is the factory's object
// being dropped right after the query. IsVolumeSupported and the snapshot-set calls have no wait,
// since only the three asynchronous steps wait.
const std::vector<std::string> kCreateCalls = Concat({
    {"CoInitialize", "CreateVssBackupComponents", "QueryInterface", "Release(1)", "InitializeForBackup",
     "SetContext", "SetBackupState"},
    AsyncStep("GatherWriterMetadata"),
    {"IsVolumeSupported", "StartSnapshotSet", "AddToSnapshotSet"},
    AsyncStep("PrepareForBackup"),
    AsyncStep("DoSnapshotSet"),
    {"GetSnapshotProperties"},
});

// Release runs BackupComplete and GatherWriterStatus as full steps, then FreeWriterStatus and the
// final release. There is no AbortBackup on this path.
const std::vector<std::string> kReleaseCalls = Concat({
    AsyncStep("BackupComplete"),
    AsyncStep("GatherWriterStatus"),
    {"FreeWriterStatus", "Release(0)"},
});

TEST(SnapshotterTest, CreatesAndReleasesASnapshot) {
  FakeVssPlatform::Script script;
  // The device object the fake reports for the snapshot; the device path checked below is this
  // text with a slash added.
  script.device_object = "/mnt/data/.strova/snapshots/{X}";
  auto platform = std::make_shared<FakeVssPlatform>(script);
  Snapshotter s(platform);

  // 1000 ms is below the floor, so each wait gets kMinVssTimeout.
  auto [snap, err] = s.CreateSnapshot(kDrive, true, 1000);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(s.InUse());
  EXPECT_THAT(platform->Calls(), ElementsAreArray(kCreateCalls));
  EXPECT_EQ(platform->LastVolume(), kDrive);
  EXPECT_TRUE(platform->LastBootable());
  EXPECT_EQ(platform->LastBackupType(), VSS_BT_COPY);

  EXPECT_EQ(snap.Drive, kDrive);
  // A braced GUID: 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(snap.Id.size(), 38u);
  EXPECT_EQ(snap.Id, snap.Details.Id);
  EXPECT_EQ(snap.DeviceObjectPath, "/mnt/data/.strova/snapshots/{X}/");
  EXPECT_EQ(snap.Details.DeviceObject, "/mnt/data/.strova/snapshots/{X}");
  EXPECT_EQ(snap.Details.VolumeName, kDrive);
  EXPECT_EQ(snap.Details.Status, "VSS_SS_CREATED - Shadow copy is created.");
  // The creation stamp of 133000000000000000 ticks becomes 1655526400 seconds after the epoch
  // shift.
  EXPECT_EQ(snap.Details.InstallDate.Unix(), (133000000000000000LL - 116444736000000000LL) / 10000000LL);
  // The time is kept as local time, not UTC.
  EXPECT_FALSE(snap.Details.InstallDate.IsUTC());
  // Bit 0 of the returned mask is clear, so the snapshot reads as non-persistent.
  EXPECT_FALSE(snap.Details.Attributes.Persistent);

  // A second creation while in use touches nothing.
  size_t before = platform->Calls().size();
  auto [again, aerr] = s.CreateSnapshot(kDrive, true, 1000);
  ASSERT_TRUE(aerr);
  EXPECT_EQ(aerr.Text(), "snapshotter is already in use");
  // Nothing was recorded, so the guard runs before CoInitialize.
  EXPECT_EQ(platform->Calls().size(), before);

  ASSERT_FALSE(s.Release());
  EXPECT_FALSE(s.InUse());
  std::vector<std::string> calls = platform->Calls();
  // Only calls after the in-use check are compared, so the release sequence is checked on its own.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()), ElementsAreArray(kReleaseCalls));
  // Every reference taken during creation and release has been given back.
  EXPECT_EQ(platform->LiveReferences(), 0);

  // Idle: nothing to do.
  EXPECT_FALSE(s.Release());
  EXPECT_EQ(platform->Calls().size(), calls.size());
}

TEST(SnapshotterTest, TimeoutHasAFloor) {
  // A timeout below the floor is raised to 180000; one above it is passed through unchanged.
  for (auto [given, used] : {std::pair<int64_t, uint32_t>{1000, 180000}, {600000, 600000}}) {
    auto platform = std::make_shared<FakeVssPlatform>(FakeVssPlatform::Script{});
    Snapshotter s(platform);
    ASSERT_FALSE(s.CreateSnapshot(kDrive, false, given).err);
    EXPECT_FALSE(platform->LastBootable());
    EXPECT_THAT(platform->Waits(), ::testing::Each(used));
    // Three waits: GatherWriterMetadata, PrepareForBackup and DoSnapshotSet.
    EXPECT_EQ(platform->Waits().size(), 3u);
  }
}

TEST(SnapshotterTest, DestructionReleasesAHeldSnapshot) {
  auto platform = std::make_shared<FakeVssPlatform>(FakeVssPlatform::Script{});
  {
    Snapshotter s(platform);
    // Timeout 0 is raised to the floor, so creation still succeeds.
    ASSERT_FALSE(s.CreateSnapshot(kDrive, true, 0).err);
  }
  // Leaving the scope ran Release from the destructor, ending with the last reference dropped.
  EXPECT_EQ(platform->Calls().back(), "Release(0)");
  EXPECT_EQ(platform->LiveReferences(), 0);
}

// One scripted failure: how to set up the fake, the expected error text, and the calls expected
// from the failing call to the end.
struct FailCase {
  const char* name;
  std::function<void(FakeVssPlatform::Script&)> script;
  std::string error;
  // The calls from the failing one on.
  std::vector<std::string> tail;
};

std::vector<FailCase> CreateFailures() {
  const std::string gather = "VSS_GATHER - Shadow copy creation failed: GatherWriterMetadata";
  // Every failure after components_ is set ends with an abort and the last release.
  const std::string abort_release[] = {"AbortBackup", "Release(0)"};
  auto tail = [&](std::vector<std::string> calls) {
    calls.insert(calls.end(), std::begin(abort_release), std::end(abort_release));
    return calls;
  };
  // A failed wait skips the status query, but the guard in doAsyncOperation still cancels and
  // releases.
  auto failed_wait = [](const std::string& m) {
    return std::vector<std::string>{m, m + ".Release", m + ".Wait", m + ".Cancel", m + ".Release"};
  };
  // The first three cases fail before components_ is set, so no abort follows; 0x80004005 is
  // printed as 2147500037. A failed initialise ends with a release but no abort, since
  // LoadAndInitVSS releases the object itself. A missing operation from GatherWriterMetadata or
  // DoSnapshotSet reports "failed to return a valid IVssAsync object", while PrepareForBackup
  // reports the query's failure instead.
  return {
      {"factory refused", [](auto& s) { s.create = 0x80070005; },
       "VSS_CREATE - Only administrators can create shadow copies", {"CreateVssBackupComponents"}},
      {"factory failed", [](auto& s) { s.create = 0x80004005; },
       "VSS_CREATE - Failed to create the VSS backup component: 2147500037", {"CreateVssBackupComponents"}},
      {"no backup-components interface", [](auto& s) { s.query_components_fails = true; },
       "VSS_CREATE - Failed to create the VSS backup component", {"QueryInterface", "Release(0)"}},
      {"initialize", [](auto& s) { s.fail["InitializeForBackup"] = kUnexpected; },
       "VSS_INIT - Shadow copy creation failed: InitializeForBackup, err: " + Call("InitializeForBackup"),
       {"InitializeForBackup", "Release(0)"}},
      {"set context", [](auto& s) { s.fail["SetContext"] = kUnexpected; }, Call("SetContext"),
       tail({"SetContext"})},
      {"set backup state", [](auto& s) { s.fail["SetBackupState"] = kUnexpected; }, Call("SetBackupState"),
       tail({"SetBackupState"})},
      {"gather call", [](auto& s) { s.fail["GatherWriterMetadata"] = kUnexpected; },
       gather + ", err: " + Call("GatherWriterMetadata"), tail({"GatherWriterMetadata"})},
      {"gather gives no operation", [](auto& s) { s.no_async.insert("GatherWriterMetadata"); },
       gather + " failed to return a valid IVssAsync object", tail({"GatherWriterMetadata"})},
      {"gather wait", [](auto& s) { s.wait["GatherWriterMetadata"] = kUnexpected; },
       gather + " didn't finish properly, err: " + VssError{"IVssAsync.Wait", kUnexpected}.Error(),
       tail(failed_wait("GatherWriterMetadata"))},
      {"gather status query", [](auto& s) { s.query["GatherWriterMetadata"] = kUnexpected; },
       gather + " didn't finish properly, err: " + VssError{"IVssAsync.QueryStatus", kUnexpected}.Error(),
       tail(AsyncStep("GatherWriterMetadata"))},
      {"gather pending", [](auto& s) { s.status["GatherWriterMetadata"] = VSS_S_ASYNC_PENDING; },
       gather + " didn't finish properly, err: async operation is pending", tail(AsyncStep("GatherWriterMetadata"))},
      {"gather cancelled", [](auto& s) { s.status["GatherWriterMetadata"] = VSS_S_ASYNC_CANCELLED; },
       gather + " didn't finish properly, err: async operation was cancelled",
       tail(AsyncStep("GatherWriterMetadata"))},
      {"gather bad status", [](auto& s) { s.status["GatherWriterMetadata"] = 0x8004230F; },
       gather + " didn't finish properly, err: async operation returned bad status - 0x8004230f",
       tail(AsyncStep("GatherWriterMetadata"))},
      {"volume support call", [](auto& s) { s.fail["IsVolumeSupported"] = kUnexpected; },
       "VSS_VOLUME_SUPPORT - snapshots are not supported for drive /mnt/data/, err: " + Call("IsVolumeSupported"),
       tail({"IsVolumeSupported"})},
      {"volume not supported", [](auto& s) { s.supported = false; },
       "VSS_VOLUME_SUPPORT - snapshots are not supported for drive /mnt/data/, err: " + std::string(kVolumeNotSupported), tail({"IsVolumeSupported"})},
      {"start set", [](auto& s) { s.fail["StartSnapshotSet"] = kUnexpected; },
       "VSS_START - Shadow copy creation failed: StartSnapshotSet, err " + Call("StartSnapshotSet"),
       tail({"StartSnapshotSet"})},
      {"add to set", [](auto& s) { s.fail["AddToSnapshotSet"] = kUnexpected; },
       "VSS_ADD - Shadow copy creation failed: AddToSnapshotSet, err: " + Call("AddToSnapshotSet"),
       tail({"AddToSnapshotSet"})},
      {"prepare call", [](auto& s) { s.fail["PrepareForBackup"] = kUnexpected; },
       "VSS_PREPARE - Shadow copy creation failed: PrepareForBackup returned, err: " + Call("PrepareForBackup"),
       tail({"PrepareForBackup"})},
      {"prepare gives no operation", [](auto& s) { s.no_async.insert("PrepareForBackup"); },
       "VSS_PREPARE - Shadow copy creation failed: PrepareForBackup returned, err: " +
           VssError{"QueryInterface failed", kNoInterface}.Error(),
       tail({"PrepareForBackup"})},
      {"prepare pending", [](auto& s) { s.status["PrepareForBackup"] = VSS_S_ASYNC_PENDING; },
       "VSS_PREPARE - Shadow copy creation failed: PrepareForBackup didn't finish properly, err async operation is "
       "pending",
       tail(AsyncStep("PrepareForBackup"))},
      {"snapshot call", [](auto& s) { s.fail["DoSnapshotSet"] = 0x80042317; },
       "VSS_SNAPSHOT - Shadow copy creation failed: DoSnapshotSet, err: " + Call("DoSnapshotSet", 0x80042317),
       tail({"DoSnapshotSet"})},
      {"snapshot gives no operation", [](auto& s) { s.no_async.insert("DoSnapshotSet"); },
       "VSS_SNAPSHOT - Shadow copy creation failed: DoSnapshotSet failed to return a valid IVssAsync object",
       tail({"DoSnapshotSet"})},
      {"snapshot bad status", [](auto& s) { s.status["DoSnapshotSet"] = 0x8004231F; },
       "VSS_SNAPSHOT - Shadow copy creation failed: DoSnapshotSet didn't finish properly, err: async operation "
       "returned bad status - 0x8004231f",
       tail(AsyncStep("DoSnapshotSet"))},
      {"properties", [](auto& s) { s.fail["GetSnapshotProperties"] = kUnexpected; },
       "VSS_PROPERTIES - GetSnapshotProperties, err: " + Call("GetSnapshotProperties"),
       tail({"GetSnapshotProperties"})},
  };
}

// For each case: a fresh fake and one scripted fault. Creation must fail with the exact text and
// leave no snapshot, no live reference and an idle snapshotter.
TEST(SnapshotterTest, EveryCreationStepFailsCleanly) {
  for (const FailCase& c : CreateFailures()) {
    SCOPED_TRACE(c.name);
    FakeVssPlatform::Script script;
    c.script(script);
    auto platform = std::make_shared<FakeVssPlatform>(script);
    Snapshotter s(platform);
    // 180000 is exactly the floor, so the timeout is used as given.
    auto [snap, err] = s.CreateSnapshot(kDrive, true, 180000);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // No snapshot is handed back: its Id is empty.
    EXPECT_TRUE(snap.Id.empty());
    EXPECT_FALSE(s.InUse());
    std::vector<std::string> calls = platform->Calls();
    ASSERT_GE(calls.size(), c.tail.size());
    // Only the tail is compared, from the failing call to the end.
    EXPECT_THAT(std::vector<std::string>(calls.end() - c.tail.size(), calls.end()), ElementsAreArray(c.tail));
    EXPECT_EQ(platform->LiveReferences(), 0);
    // Idle again: a new creation may start.
    size_t before = calls.size();
    (void)s.CreateSnapshot(kDrive, true, 180000);
    // A new attempt makes platform calls, showing the in-use guard no longer blocks it; its
    // outcome is not checked.
    EXPECT_GT(platform->Calls().size(), before);
  }
}

// Release has no abort. Each case ends with the failing call, any cancel and release of that
// step's operation, then the last release of the components object.
TEST(SnapshotterTest, EveryReleaseStepFailsAndStillReleases) {
  const std::string complete = "VSS_COMPLETE - Shadow copy creation failed: BackupComplete";
  const std::string status = "VSS_GATHER - Shadow copy creation failed: GatherWriterStatus";
  // Complete stops at the first failure, so a failure in BackupComplete leaves GatherWriterStatus
  // and FreeWriterStatus uncalled.
  std::vector<FailCase> cases = {
      {"complete call", [](auto& s) { s.fail["BackupComplete"] = kUnexpected; },
       complete + ", err: " + Call("BackupComplete"), {"BackupComplete", "Release(0)"}},
      {"complete gives no operation", [](auto& s) { s.no_async.insert("BackupComplete"); },
       complete + " failed to return a valid IVssAsync object", {"BackupComplete", "Release(0)"}},
      {"complete wait", [](auto& s) { s.wait["BackupComplete"] = kUnexpected; },
       complete + " didn't finish properly, err: " + VssError{"IVssAsync.Wait", kUnexpected}.Error(),
       {"BackupComplete.Wait", "BackupComplete.Cancel", "BackupComplete.Release", "Release(0)"}},
      {"status call", [](auto& s) { s.fail["GatherWriterStatus"] = kUnexpected; },
       status + ", err: " + Call("GatherWriterStatus"), {"GatherWriterStatus", "Release(0)"}},
      {"status gives no operation", [](auto& s) { s.no_async.insert("GatherWriterStatus"); },
       status + " failed to return a valid IVssAsync object", {"GatherWriterStatus", "Release(0)"}},
      {"status pending", [](auto& s) { s.status["GatherWriterStatus"] = VSS_S_ASYNC_PENDING; },
       status + " didn't finish properly, err: async operation is pending",
       Concat({AsyncStep("GatherWriterStatus"), {"Release(0)"}})},
      {"free status", [](auto& s) { s.fail["FreeWriterStatus"] = kUnexpected; },
       "VSS_GATHER - Shadow copy creation failed: FreeWriterStatus, err: " + Call("FreeWriterStatus"),
       {"FreeWriterStatus", "Release(0)"}},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVssPlatform::Script script;
    c.script(script);
    auto platform = std::make_shared<FakeVssPlatform>(script);
    Snapshotter s(platform);
    // Creation must succeed so that only release is under test.
    ASSERT_FALSE(s.CreateSnapshot(kDrive, true, 180000).err);
    Error err = s.Release();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_FALSE(s.InUse());
    std::vector<std::string> calls = platform->Calls();
    EXPECT_THAT(std::vector<std::string>(calls.end() - c.tail.size(), calls.end()), ElementsAreArray(c.tail));
    EXPECT_EQ(platform->LiveReferences(), 0);
  }
}

TEST(SnapshotDetailsTest, ValidateNamesTheFirstMissingField) {
  SnapshotDetails d;
  // A default value lacks every field, so the first in Validate's order is named.
  EXPECT_EQ(d.Validate().Text(), "snapshot details are missing ShadowCopyId property");
  d.Id = "{A}";
  d.ProviderID = "{B}";
  // Setting Id and ProviderID moves the first missing field on to Status.
  EXPECT_EQ(d.Validate().Text(), "snapshot details are missing Status property");
  d.Status = "s";
  d.DeviceObject = "/d";
  d.VolumeName = "/v";
  d.OriginatingMachine = "m";
  d.ServiceMachine = "m";
  // Attributes come between ExposedName and InstallDate in the check but are never reported
  // missing.
  EXPECT_EQ(d.Validate().Text(), "snapshot details are missing ExposedName property");
  d.ExposedName = "e";
  // A default InstallDate counts as missing; a non-zero time, such as one second after the epoch,
  // passes.
  EXPECT_EQ(d.Validate().Text(), "snapshot details are missing InstallDate property");
  d.InstallDate = Time::Unix(1);
  EXPECT_FALSE(d.Validate());
}

TEST(SnapshotTest, ValidateNeedsIdAndDevicePath) {
  Snapshot s;
  EXPECT_EQ(s.Validate().Text(), "snapshot is missing Id property");
  s.Id = "{A}";
  EXPECT_EQ(s.Validate().Text(), "snapshot is missing DeviceObjectPath property");
  s.DeviceObjectPath = "/x/";
  EXPECT_FALSE(s.Validate());
}

TEST(AttributesTest, BitsInOrderAndAsWords) {
  // Bits 0, 1, 17 and 18: Persistent, NoAutoRecovery, TXFRecovery and FileShare.
  auto a = VSS_VOLUME_SNAPSHOT_ATTRIBUTES::FromMask(0x1 | 0x2 | 0x20000 | 0x40000);
  EXPECT_TRUE(a.Persistent);
  EXPECT_TRUE(a.NoAutoRecovery);
  EXPECT_FALSE(a.ClientAccessible);
  EXPECT_TRUE(a.TXFRecovery);
  EXPECT_TRUE(a.FileShare);
  // FileShare does not appear in the text; only persistence, auto-recovery and TxF are described.
  EXPECT_EQ(a.String(), "Persistent, No Autorecovery, TxF recovery enforced");
  // An empty mask gives the two default words and no TxF part.
  EXPECT_EQ(VSS_VOLUME_SNAPSHOT_ATTRIBUTES::FromMask(0).String(), "Non-Persistent, Auto recovered");
}

}  // namespace
}  // namespace strova::vss
