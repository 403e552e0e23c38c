// A complete agent environment for tests, with no global and no environment
// variable: volumes are temporary folders, snapshots go through the scripted
// snapshot fake (a snapshot shows the volume's folder itself), tree databases
// live in those folders, secrets in memory, the registry is an empty
// temporary folder and the clock is set by the test. Tree databases go
// through TreeFaults(), which can fail or stop a backup at an exact commit.
//
//   testsupport::TestEnv t;
//   std::string vol = t.AddVolume();          // "<temporary folder>/"
//   WriteFile(vol + "a.txt", "data");         // testsupport/files.h
//   const agent::Env& env = t.env();
//   auto [volumes, err] = filesystem::GetVolumes(env.Volumes);
//   auto [reader, rerr] = env.OpenSnapshotReader(volumes[0].Mountpoint);
//   auto [db, derr] = env.open_tree_database(volumes[0].Mountpoint, volumes[0].root);
//
// Everything is removed when the TestEnv is destroyed; destroy it after every
// user of its record (readers and databases closed, threads joined).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/env.h"
#include "core/error.h"
#include "core/timeval.h"
#include "filesystem/volumes.h"
#include "testsupport/fakes/failing_tree_database.h"
#include "testsupport/fakes/fake_vss_platform.h"
#include "testsupport/fakes/memory_secret_provider.h"
#include "testsupport/temp_dir.h"

namespace strova::testsupport {

class TestEnv {
 public:
  // `snapshots` scripts the snapshot fake; its device_object_is_volume is
  // always set. The clock starts at 2024-01-15 10:00:00 UTC.
  explicit TestEnv(FakeVssPlatform::Script snapshots = {});
  // The same with its temporary folder below `parent` ("" for the system's
  // temporary folder).
  TestEnv(FakeVssPlatform::Script snapshots, const std::string& parent);
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  // The record; copies of it stay tied to this TestEnv.
  const agent::Env& env() const { return env_; }

  // Adds a fresh empty folder as a fixed, writable ext4 volume, listed after
  // those added before, and returns its mount point (ending in "/"). An
  // empty `guid` gets a made-up unique one.
  std::string AddVolume(const std::string& guid = "");
  // Adds a raw volume record as it is (for volumes the eligibility rule must
  // leave out: another drive type, read-only, an unsupported file system).
  void AddRawVolume(filesystem::Win32_Volume volume);
  // env().data_directory and env().credentials_folder: "<root>/data" and
  // "<root>/credentials" unless set here (before the record is used).
  void SetDataDirectory(std::string path);
  void SetCredentialsFolder(std::string path);
  // env().restore_target, the plain writes unless set here (a failing one).
  void SetRestoreTarget(std::shared_ptr<platform::fs::RestoreTarget> target);

  // Makes every later listing of the volumes fail with `err`; an empty error
  // lists them again.
  void FailVolumeListing(Error err);

  // Sets the time that env().now returns.
  void SetNow(Time now);
  // Moves the clock on by `d`.
  void Advance(std::chrono::nanoseconds d);

  // The snapshot fake behind env().Snapshots: its recorded calls and live
  // references.
  FakeVssPlatform& Snapshots() { return *snapshots_; }
  // Faults of the tree databases env().open_tree_database opens (every one
  // goes through them; none is armed at first).
  TreeDatabaseFaults& TreeFaults() { return *tree_faults_; }
  // The secret store behind env().secrets, with scripted failures.
  MemorySecretProvider& secrets() { return *secrets_; }
  // env().registry_root: an empty folder (no registry keys) until the test
  // writes keys below "<root>/HKEY_LOCAL_MACHINE/".
  const std::string& RegistryRoot() const { return env_.registry_root; }
  // The temporary folder that holds the volumes and the registry.
  const std::string& root() const { return dir_.path(); }

 private:
  struct State {
    std::mutex mu;
    std::vector<filesystem::Win32_Volume> volumes;
    Error listing_error;
    Time now;
    int next_volume = 0;
  };

  TempDir dir_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<FakeVssPlatform> snapshots_;
  std::shared_ptr<MemorySecretProvider> secrets_ = std::make_shared<MemorySecretProvider>();
  std::shared_ptr<TreeDatabaseFaults> tree_faults_ = std::make_shared<TreeDatabaseFaults>();
  agent::Env env_;
};

}  // namespace strova::testsupport
