// Opens the agent's settings. Every user (the start-up, each main-loop step,
// each runner) opens a handle of its own and closes it when done; handles on
// the same file work side by side through SQLite's locking.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/data/agent_config.h"
#include "agent/data/agent_secrets.h"
#include "agent/env.h"
#include "core/result.h"

namespace strova::agent {

inline constexpr std::string_view kConfigFileName = "config.sqlite";

// The migration scripts of config.sqlite, in order. Each file records how
// many it has applied, so scripts are only ever appended.
const std::vector<std::string>& ConfigMigrations();

class AgentConfigProvider {
 public:
  virtual ~AgentConfigProvider() = default;
  // A fresh settings handle on <data directory>/config.sqlite.
  virtual Result<std::unique_ptr<data::AgentConfig>> CreateAgentConfig() = 0;
  // A fresh handle on the agent's secrets in the machine's credential store.
  virtual Result<std::unique_ptr<data::AgentSecrets>> CreateAgentSecrets() = 0;
};

class implAgentConfigProvider : public AgentConfigProvider {
 public:
  // Settings live in env.data_directory; secret handles share env.secrets,
  // the store of the agent's environment record.
  explicit implAgentConfigProvider(const Env& env)
      : secrets_(env.secrets), data_directory_(env.data_directory) {}

  // Errors of the data directory and of opening the database come back
  // unchanged. The file is owner-only (0600): it holds the registration
  // token.
  Result<std::unique_ptr<data::AgentConfig>> CreateAgentConfig() override;
  // Never fails: the store is first touched by the first secret operation.
  Result<std::unique_ptr<data::AgentSecrets>> CreateAgentSecrets() override;

 private:
  std::shared_ptr<secrets::SecretProvider> secrets_;
  std::function<Result<std::string>()> data_directory_;
};

}  // namespace strova::agent
