// Log forwarding: the agent's warnings and errors go to the control service.
//
// The log runner installs a hook into the process-wide logger that turns
// every warning and error into one line in a bounded buffer, and every send
// period forwards the oldest buffered lines, at most MAX_SEND_LINES at a
// time. Lines leave the buffer only after the control service accepted them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_config_provider.h"
#include "agent/runtime/runner.h"
#include "agent/status/status.h"
#include "agent/runtime/timings.h"
#include "agent/tasks/control_tasks.h"
#include "core/context.h"
#include "core/result.h"
#include "sinkkit/linebuffer/linebuffer.h"
#include "log/log.h"

namespace strova::agent {

inline constexpr int64_t MAX_BUFFER_LINES = 10000;
inline constexpr int64_t MAX_SEND_LINES = 1000;

// Sends a batch of lines to the control service.
using SendLogFunc = std::function<Error(const Ctx& ctx, const tasks::SendAgentLogRequest& req)>;

class logScraper {
 public:
  logScraper(SendLogFunc send, std::string commanderAddress, std::function<Time()> now);

  // The hook: one line per warning or error, dropped when the buffer is full.
  void logHookFunc(std::string_view msg, const log::Args& args);
  // One send cycle.
  void send(const Ctx& ctx);

  // The agreed member of the scraper, kept as an accessor though only tests
  // read it.
  linebuffer::LineBuffer& buffer() { return *buffer_; }

 private:
  SendLogFunc send_;
  std::string commanderAddress_;
  std::function<Time()> now_;
  std::unique_ptr<linebuffer::LineBuffer> buffer_;
};

// One forwarded line: "time = <RFC 3339> msg = <msg> <key> = <value> ...",
// each element separated by a blank, ended by a line break. Control
// characters in the message, keys and values are escaped (\n, \r, \t, \xNN),
// so no logged text can start a line of its own at the control service.
std::string FormatForwardedLine(const Time& t, std::string_view msg, const log::Args& args);

// Opens the runner's settings handle (failure: "Failed to create agent
// config", ConfigError, returned) and starts the log runner.
Result<std::shared_ptr<Runner>> CreateLogRunner(const Ctx& ctx, AgentConfigProvider& config_creator,
                                                SendLogFunc send,
                                                std::shared_ptr<status::StatusNotifier> notifier,
                                                const Timings& timings);

}  // namespace strova::agent
