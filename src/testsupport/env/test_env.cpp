/*
 * Fills an agent::Env whose callbacks capture a shared, mutex-guarded State. Copies of the record
 * therefore see the test's later volumes, listing errors and clock changes. The constructor lays
 * out the registry, volumes, data and credentials folders under the temporary directory. AddVolume
 * makes each volume's folder there and records it through AddRawVolume. Tree database opens pass
 * through the shared fault set, and setting a database aside reads the same test clock.
 */
#include "testsupport/env/test_env.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/text.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::testsupport {
namespace {

// Throws rather than returning an error, so a failed setup stops the test at once; a folder that
// already exists also fails.
void MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + path);
  }
}

// Forces device_object_is_volume whatever the caller scripted, so a snapshot shows the volume's
// folder itself.
FakeVssPlatform::Script ShowVolumes(FakeVssPlatform::Script script) {
  script.device_object_is_volume = true;
  return script;
}

}  // namespace

TestEnv::TestEnv(FakeVssPlatform::Script snapshots) : TestEnv(std::move(snapshots), "") {}

TestEnv::TestEnv(FakeVssPlatform::Script snapshots, const std::string& parent)
    : dir_("strova-env", parent),
      snapshots_(std::make_shared<FakeVssPlatform>(ShowVolumes(std::move(snapshots)))) {
  // state_ already exists here through its default member initialiser.
  state_->now = Time::FromCivil(2024, 1, 15, 10, 0, 0, 0, true);
  const std::string registry = dir_ / "registry";
  MakeFolder(registry);
  MakeFolder(dir_ / "volumes");
  const std::string data = dir_ / "data";
  MakeFolder(data);
  MakeFolder(dir_ / "credentials");

  // The callbacks capture this shared_ptr rather than `this`, so State lives as long as any copy
  // of the record.
  std::shared_ptr<State> state = state_;
  env_.Volumes = [state]() -> Result<std::vector<filesystem::Win32_Volume>> {
    std::lock_guard<std::mutex> lock(state->mu);
    // A set listing error wins over the volumes; an empty Error tests false and lets them be
    // listed again.
    if (state->listing_error) return state->listing_error;
    return state->volumes;
  };
  env_.snapshots = snapshots_;
  env_.open_tree_database = [faults = tree_faults_](const std::string& mountpoint,
                                                  const platform::fs::VolumeRootId& root)
      -> Result<std::unique_ptr<tree::VolumeIndexProvider>> {
    auto [db, err] = tree::CreateSQLiteTreeDataProvider(mountpoint, root);
    if (err) return err;
    // Every opened database is wrapped, so the shared faults count across all handles.
    return faults->Wrap(std::move(db), mountpoint);
  };
  env_.secrets = secrets_;
  env_.registry_root = registry;
  env_.data_directory = [data]() -> Result<std::string> { return data; };
  env_.credentials_folder = dir_ / "credentials";
  env_.restore_target = platform::fs::DefaultRestoreTarget();
  env_.unstored_hashes = std::make_shared<tree::UnstoredAcceptedHashes>();
  env_.now = [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    return state->now;
  };
  // Captures a copy of the clock callback, which reads the same State, so a set-aside database is
  // stamped with the test's time.
  env_.set_aside_tree_database = [now = env_.now](const std::string& mountpoint, const platform::fs::VolumeRootId& root) {
    return tree::SetAsideTreeDatabase(mountpoint, root, now());
  };
}

std::string TestEnv::AddVolume(const std::string& guid) {
  int n;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Post-increment makes the first volume number 0, in folder "volumes/0".
    n = state_->next_volume++;
  }
  const std::string folder = dir_ / ("volumes/" + std::to_string(n));
  MakeFolder(folder);
  filesystem::Win32_Volume v;
  // For example, n = 3 gives "00000000-0000-4000-8000-000000000003", unique within this TestEnv
  // because the counter only grows.
  v.GUID = guid.empty() ? StrFormat("00000000-0000-4000-8000-%012d", n) : guid;
  v.Name = "/dev/test" + std::to_string(n);
  // The trailing "/" lets callers append file names directly.
  v.Mountpoint = folder + "/";
  v.DriveType = filesystem::DriveTypeFixed;
  v.FileSystem = "ext4";
  v.Capacity = uint64_t{1} << 30;
  AddRawVolume(v);
  return v.Mountpoint;
}

void TestEnv::AddRawVolume(filesystem::Win32_Volume volume) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->volumes.push_back(std::move(volume));
}

void TestEnv::SetDataDirectory(std::string path) {
  // This replaces the callback in env_ only; copies of the record taken earlier keep the old one.
  env_.data_directory = [path = std::move(path)]() -> Result<std::string> { return path; };
}

void TestEnv::SetCredentialsFolder(std::string path) { env_.credentials_folder = std::move(path); }

void TestEnv::SetRestoreTarget(std::shared_ptr<platform::fs::RestoreTarget> target) {
  env_.restore_target = std::move(target);
}

void TestEnv::FailVolumeListing(Error err) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->listing_error = std::move(err);
}

void TestEnv::SetNow(Time now) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->now = now;
}

void TestEnv::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->now = state_->now.Add(d);
}

}  // namespace strova::testsupport
