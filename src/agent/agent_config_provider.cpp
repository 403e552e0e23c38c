#include "agent/agent_config_provider.h"

#include "platform/fs/private_files.h"
#include "sinkkit/config_provider.h"
#include "sinkkit/sqlite_database.h"

namespace strova::agent {


const std::vector<std::string>& ConfigMigrations() {
  // The second script is written with single-quoted literals: SQLite's
  // reading of double-quoted words as texts is a build option.
  static const std::vector<std::string> kScripts = {
      "CREATE TABLE config (\n\t\tkey TEXT NOT NULL UNIQUE,\n\t\tvalue TEXT NOT NULL);",
      "REPLACE INTO config (key, value)\n\t\t\tSELECT 'preserve_agent_id', 'true'\n"
      "\t\t\tWHERE EXISTS (SELECT 1 FROM config WHERE key = 'agent_id');",
  };
  return kScripts;
}

Result<std::unique_ptr<data::AgentConfig>> implAgentConfigProvider::CreateAgentConfig() {
  auto [dir, err] = data_directory_();
  if (err) return err;
  // The database is reached only through the folder's descriptor and never
  // opened outside SQLite: closing any other descriptor of the file would
  // drop the locks of the handles that are open on it.
  auto [fd, fderr] = platform::fs::OpenPrivateFolder(dir, platform::fs::FolderMode::kAsItIs);
  if (fderr) return fderr;
  auto [folder, herr] = platform::fs::HoldFolder(std::move(fd), dir);
  if (herr) return herr;
  auto [db, dberr] =
      sinkkit::CreateSQLiteDatabaseIn(std::move(folder), std::string(kConfigFileName), ConfigMigrations());
  if (dberr) return dberr;
  return std::make_unique<data::AgentConfig>(
      std::make_unique<sinkkit::SQLiteConfigProvider>(std::move(db)));
}

Result<std::unique_ptr<data::AgentSecrets>> implAgentConfigProvider::CreateAgentSecrets() {
  return std::make_unique<data::AgentSecrets>(secrets_);
}

}  // namespace strova::agent
