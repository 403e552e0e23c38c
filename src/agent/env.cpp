#include "agent/env.h"

#include "agent/data/directories.h"
#include "platform/credentials/credential_store.h"
#include "platform/registry/registry.h"
#include "security/secrets/windows_credential_manager.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::agent {

Result<std::unique_ptr<filesystem::FilesystemReader>> Env::OpenSnapshotReader(const std::string& mountpoint) const {
  if (!Snapshots) return Error::New("no snapshot platform");
  return filesystem::CreateVSSFilesystemReader(mountpoint, Snapshots);
}

Env ProductionEnv() {
  Env env;
  env.Volumes = filesystem::MountTableSource();
  env.Snapshots = platform::vss::DefaultPlatform();
  env.OpenTreeDatabase = [](const std::string& mountpoint, const platform::fs::VolumeRootId& root) {
    return tree::CreateSQLiteTreeDataProvider(mountpoint, root);
  };
  env.Secrets = std::make_shared<secrets::WindowsCredentialManager>();
  env.RegistryRoot = std::string(platform::registry::kDefaultRoot);
  env.DataDirectory = data::GetDataDirectory;
  env.CredentialsFolder = platform::credentials::DefaultFolder();
  env.RestoreTarget = platform::fs::DefaultRestoreTarget();
  env.Now = [] { return Time::Now(); };
  env.SetAsideTreeDatabase = [now = env.Now](const std::string& mountpoint, const platform::fs::VolumeRootId& root) {
    return tree::SetAsideTreeDatabase(mountpoint, root, now());
  };
  return env;
}

}  // namespace strova::agent
