// The agent's environment: every way by which the agent reaches the machine
// it protects (its volumes, their snapshots, the per-volume tree databases,
// the secret store, the registry, its own folders, the restore's writes and
// the clock), gathered in one record.
//
// `main` builds the record once with ProductionEnv() and hands it down; every
// part that touches one of these takes the record (or the one field it needs)
// from its caller and never reaches for a process-wide default. Tests build
// their own record over temporary folders and fakes
// (testsupport/env/test_env.h), so no test changes a global or an environment
// variable.
//
// The record is a plain value: copies share the objects behind its pointers
// and functions. Build it completely before the first thread starts and do
// not change it afterwards; every field is then safe to use from any thread
// (each object below is itself safe for concurrent use).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/timeval.h"
#include "filesystem/reader.h"
#include "filesystem/volumes.h"
#include "platform/fs/restore_target.h"
#include "platform/vss/vss_api.h"
#include "security/secrets/secret_provider.h"
#include "tree/unacknowledged.h"
#include "tree/volume_index_provider.h"

namespace strova::agent {

// Opens the tree database of the volume mounted at `mountpoint` (with its
// trailing "/") whose root folder is `root` (filesystem::Volume::root; the
// zero value takes whatever folder is there), creating and migrating it when
// needed. A volume no longer mounted there fails with an error that Is
// platform::fs::kErrVolumeNotMounted. The caller closes the provider it gets.
using TreeDatabaseOpener = std::function<Result<std::unique_ptr<tree::VolumeIndexProvider>>(
    const std::string& mountpoint, const platform::fs::VolumeRootId& root)>;

// The current wall-clock time.
using WallClock = std::function<Time()>;

struct Env {
  // The raw volume list of the machine; filesystem::GetVolumes(Volumes) gives
  // the eligible volumes. Production: filesystem::MountTableSource().
  filesystem::VolumeSource Volumes;

  // The snapshot platform that vss::Snapshotter drives to take a volume's
  // point-in-time snapshot. Production: read-only btrfs snapshots
  // (platform::vss::DefaultPlatform()). Use OpenSnapshotReader below to read
  // a volume through a snapshot; a vss::Snapshotter built on this platform
  // serves callers that need the snapshot itself.
  std::shared_ptr<platform::vss::Platform> snapshots;

  // Opens the per-volume tree database. Production:
  // tree::CreateSQLiteTreeDataProvider (the database in the hidden folder at
  // the volume's root).
  TreeDatabaseOpener open_tree_database;

  // Sets aside the tree database of the volume mounted at `mountpoint`
  // (with its root folder `root`) that tree::IsDamagedTreeDatabase says
  // cannot be used, so that the next open_tree_database starts a new one, and
  // gives the paths of what it set aside. Production:
  // tree::SetAsideTreeDatabase at the time `Now` gives. Left empty, nothing
  // is set aside (a damaged database then fails its volume).
  std::function<Result<std::vector<std::string>>(const std::string& mountpoint,
                                                 const platform::fs::VolumeRootId& root)>
      set_aside_tree_database;

  // The secret store (agent identifier, private key, encryption keys).
  // Production: the machine's credential store
  // (secrets::WindowsCredentialManager). Pass it to
  // implAgentConfigProvider; every secret handle shares this one object.
  std::shared_ptr<secrets::SecretProvider> secrets;

  // The folder that holds the registry's keys, for
  // platform::registry::Key::OpenLocalMachine and
  // tree::GetDefaultVolumeExclusions. Production:
  // platform::registry::kDefaultRoot.
  std::string registry_root;

  // The agent's data directory (settings, logs, history), created when
  // missing. Production: data::GetDataDirectory.
  std::function<Result<std::string>()> data_directory;

  // The folder of the secret store behind `Secrets`. Production:
  // platform::credentials::DefaultFolder().
  std::string credentials_folder;

  // The writes of a restore into its target files. Production:
  // platform::fs::DefaultRestoreTarget().
  std::shared_ptr<platform::fs::RestoreTarget> restore_target;

  // The tree hashes the storage service accepted that a volume's tree
  // database could not store, kept for the volume's next registration while
  // the agent runs (tree::RegisteredTreeHash). Production: an empty one.
  // Left null, none is kept: such a volume's next backup is a full one.
  std::shared_ptr<tree::UnstoredAcceptedHashes> unstored_hashes;

  // The wall clock for schedules, timestamps and ages. Production: Time::Now.
  // Waits and deadlines keep using Ctx and the steady clock.
  WallClock now;

  // Snapshots the volume mounted at `mountpoint` on `Snapshots` and reads
  // through the snapshot (filesystem::CreateVSSFilesystemReader): closing
  // the reader releases the snapshot. On failure the caller falls back to
  // filesystem::CreateSnapshotlessFilesystemReader, which needs nothing from
  // the environment.
  Result<std::unique_ptr<filesystem::FilesystemReader>> OpenSnapshotReader(const std::string& mountpoint) const;
};

// The record of this machine, for `main`.
Env ProductionEnv();

}  // namespace strova::agent
