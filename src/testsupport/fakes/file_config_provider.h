// Settings on a given file and secrets in memory, for the runtime's tests
// (header only; users link strova_agent).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "agent/agent_config_provider.h"
#include "sinkkit/config_provider.h"
#include "sinkkit/sqlite_database.h"
#include "testsupport/fakes/memory_secret_provider.h"

namespace strova::testsupport {

// Each CreateAgentConfig opens the SQLite database at the same path with the agent's config
// migrations, so configs made by one provider share that file's rows, while every AgentSecrets it
// makes wraps one shared secret provider.
class FileConfigProvider : public agent::AgentConfigProvider {
 public:
  // With no secret provider given, one MemorySecretProvider is made here and shared, so secrets
  // set through one AgentSecrets are seen by later ones.
  explicit FileConfigProvider(std::string path,
                              std::shared_ptr<secrets::SecretProvider> secrets = nullptr)
      : path_(std::move(path)),
        secrets_(secrets ? std::move(secrets) : std::make_shared<MemorySecretProvider>()) {}

  Result<std::unique_ptr<data::AgentConfig>> CreateAgentConfig() override {
    // Checked before the database is opened, so a failed call touches no file.
    if (fail_config_) return Error::New("config unavailable");
    auto [db, err] = sinkkit::CreateSQLiteDatabase(path_, agent::ConfigMigrations());
    if (err) return err;
    return std::make_unique<data::AgentConfig>(
        std::make_unique<sinkkit::SQLiteConfigProvider>(std::move(db)));
  }
  Result<std::unique_ptr<data::AgentSecrets>> CreateAgentSecrets() override {
    return std::make_unique<data::AgentSecrets>(secrets_);
  }

  // The flag is atomic, so a test may switch it while another thread calls CreateAgentConfig; true
  // makes later calls fail until it is set false again.
  void FailConfig(bool fail) { fail_config_ = fail; }

 private:
  std::string path_;
  std::shared_ptr<secrets::SecretProvider> secrets_;
  std::atomic<bool> fail_config_{false};
};

}  // namespace strova::testsupport
