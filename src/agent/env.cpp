#include "agent/env.h"

#include "agent/data/directories.h"
#include "platform/credentials/credential_store.h"
#include "platform/registry/registry.h"
#include "security/secrets/windows_credential_manager.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::agent {

Result<std::unique_ptr<filesystem::FilesystemReader>> Env::OpenSnapshotReader(const std::string& mountpoint) const {
  if (!snapshots) return Error::New("no snapshot platform");
  return filesystem::CreateVSSFilesystemReader(mountpoint, snapshots);
}

Env ProductionEnv() {
  Env env;
  env.Volumes = filesystem::MountTableSource();
  env.snapshots = platform::vss::DefaultPlatform();
  env.open_tree_database = [](const std::string& mountpoint, const platform::fs::VolumeRootId& root) {
    return tree::CreateSQLiteTreeDataProvider(mountpoint, root);
  };
  env.secrets = std::make_shared<secrets::WindowsCredentialManager>();
  env.registry_root = std::string(platform::registry::kDefaultRoot);
  env.data_directory = data::GetDataDirectory;
  env.credentials_folder = platform::credentials::DefaultFolder();
  env.restore_target = platform::fs::DefaultRestoreTarget();
  env.unstored_hashes = std::make_shared<tree::UnstoredAcceptedHashes>();
  env.now = [] { return Time::Now(); };
  env.set_aside_tree_database = [now = env.now](const std::string& mountpoint, const platform::fs::VolumeRootId& root) {
    return tree::SetAsideTreeDatabase(mountpoint, root, now());
  };
  return env;
}

}  // namespace strova::agent
