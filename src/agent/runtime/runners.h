// The backup and task runners.
#pragma once

#include <memory>

#include "agent/agent_config_provider.h"
#include "agent/runtime/runner.h"
#include "agent/runtime/services.h"
#include "agent/status/status.h"
#include "agent/env.h"
#include "agent/runtime/timings.h"
#include "core/context.h"
#include "core/result.h"

namespace strova::agent {

// Obtains the control service's approval, runs one backup, records it and
// ends. Creation failures are logged, shown and returned; no runner starts.
// `env` gives the data directory, read once here for the backup history.
Result<std::shared_ptr<Runner>> CreateBackupRunner(const Ctx& ctx, const Env& env,
                                                   AgentConfigProvider& config_creator,
                                                   const Services& services,
                                                   std::shared_ptr<status::StatusNotifier> notifier,
                                                   const Timings& timings);

// Fetches and runs the control service's tasks until none is left.
Result<std::shared_ptr<Runner>> CreateTaskRunner(const Ctx& ctx,
                                                 AgentConfigProvider& config_creator,
                                                 const Services& services,
                                                 std::shared_ptr<status::StatusNotifier> notifier,
                                                 const Timings& timings);

}  // namespace strova::agent
