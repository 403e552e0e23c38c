// The agent's start-up and shutdown: what the host runs on its run thread.
#pragma once

#include <string>

#include "agent/env.h"
#include "core/context.h"
#include "core/error.h"

namespace strova::agent {

// What the command line asks of one run.
struct AgentRunRequest {
  std::string RegistrationToken;
  std::string RegistrationHost;
  std::string EncryptionKey;
  std::string SeedFile;
  bool CleanUp = false;
};

// Enables what restores need (owners, modes and times of other users'
// files); only a failure of the system call is an error.
Error Init();

// Brings the agent up, runs its main loop until ctx ends, waits for every
// runner and sets the Stopped state. Returns the start-up failure that ended
// the run early (already logged and shown to the tray), or no error. `env`
// is how the agent reaches the machine; it outlives the run.
Error Run(const Ctx& ctx, const Env& env, const AgentRunRequest& req);

}  // namespace strova::agent
