// The agent's start-up and shutdown: what the host runs on its run thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_config_provider.h"
#include "agent/env.h"
#include "agent/runtime/services.h"
#include "agent/status/ipc/ipc_server.h"
#include "agent/runtime/timings.h"
#include "core/context.h"
#include "core/error.h"

namespace strova::agent {

// The file in the data folder whose lock keeps a second agent off the folder
// (it holds the running agent's process ID).
inline constexpr std::string_view kDataFolderLock = "agent.lock";

// What the command line asks of one run.
struct AgentRunRequest {
  std::string RegistrationToken;
  std::string RegistrationHost;
  std::string EncryptionKey;
  std::string SeedFile;
  bool CleanUp = false;
};

// How one run reaches its settings, secrets, services and tray.
struct RunOptions {
  std::shared_ptr<AgentConfigProvider> config_creator;
  ServicesFactory services;
  ipc::ServerOptions tray;
  Timings timings;
  // Opens the backup history kept in the data directory (the clean-up
  // deletes it). Default: the history store over env.
  std::function<Result<std::unique_ptr<tasks::BackupHistoryProvider>>(const std::string& data_dir)>
      open_history;
  // Called once the start-up has succeeded, just before the main loop runs.
  std::function<void()> started;
};

// Enables what restores need (owners, modes and times of other users'
// files); only a failure of the system call is an error.
Error Init();

// Brings the agent up, runs its main loop until ctx ends, waits for every
// runner and sets the Stopped state. Returns the start-up failure that ended
// the run early (already logged and shown to the tray), or no error. `env`
// is how the agent reaches the machine; it outlives the run.
Error Run(const Ctx& ctx, const Env& env, const AgentRunRequest& req, RunOptions opts = {});

// The services of the program: the gRPC tasks over `connector`.
Services DefaultServices(const Env& env, std::shared_ptr<helpers::ServiceClientCreator> connector);

// The transfer-rate source over a settings handle: the limit that the stored
// policy's throttling rule sets now, or throttling::Unlimited. Never fails; a
// failed read of the stored policy also shows ConfigError. Calls are
// serialised, so the handle is used by one thread at a time.
std::function<int64_t()> NewTransferRater(std::shared_ptr<data::AgentConfig> cfg,
                                          std::shared_ptr<status::StatusNotifier> notifier,
                                          std::function<Time()> now);

}  // namespace strova::agent
