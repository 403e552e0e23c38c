#include "agent/agent.h"

#include "agent/status/status.h"
#include "platform/privilege/privilege.h"
#include "sinkkit/log/log.h"

namespace strova::agent {

Error Init() { return platform::privilege::EnableRestorePrivilege(); }

Error Run(const Ctx& ctx, const Env& /*env*/, const AgentRunRequest& /*req*/) {
  log::Info("Starting agent execution loop", "version", status::AGENT_VERSION);
  ctx->Wait();
  return {};
}

}  // namespace strova::agent
