// The program entry: picks the mode from the first argument and hands the
// host its start and run functions.
//
//   strova-agent [daemon]   under systemd (Type=notify), logging to daily files
//   strova-agent terminal   in the console, logging to standard output
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/text.h"
#include "agent/data/directories.h"
#include "agent/status/status.h"
#include "controldb/controldb.h"
#include "daemon/daemon.h"
#include "platform/service/signals.h"
#include "sinkkit/log/log.h"
#include "sinkkit/rolling_writer.h"

namespace strova {
namespace {

// The agent itself; it returns once its context has been cancelled.
Error agentRun(const Ctx& ctx, const std::vector<std::string>& /*args*/) {
  log::Info("Starting agent execution loop", "version", status::AGENT_VERSION);
  ctx->Wait();
  return {};
}

Error daemonStart() {
  auto [dir, err] = data::GetDataDirectory();
  if (err) return Wrap(err, "cannot get agent data directory - ");
  // Fatal-error reports go to standard error; send them to the day's file.
  auto [writer, werr] = sinkkit::CreateRollingWriter(
      dir, {sinkkit::WithChangeFileHook([](int fd) { (void)::dup2(fd, STDERR_FILENO); })});
  if (werr) return Wrap(werr, "cannot create rolling file logger - ");
  log::SetLogWriter(writer);
  return {};
}

Error terminalStart() { return {}; }

// The process exit code, or the error that ends the process with code 1.
Result<int> run(const std::vector<std::string>& args) {
  std::string mode = args.size() > 1 ? args[1] : "daemon";
  if (mode == "daemon") {
    auto [code, err] = daemon::StartDaemon(daemonStart, agentRun, args);
    if (err) return err;
    return static_cast<int>(code);
  }
  if (mode == "terminal") {
    if (Error err = daemon::StartTerminal(terminalStart, agentRun, args)) return err;
    return 0;
  }
  if (mode == "manual") return Error::New("unsupported operation");
  return Error::New(StrFormat("unknown mode '%s'", mode.c_str()));
}

}  // namespace
}  // namespace strova

int main(int argc, char** argv) {
  using namespace strova;
  // The service-side table descriptions must agree before anything runs.
  controldb::RunStartupSelfCheck();
  // Before any thread exists, so that every thread inherits the mask.
  if (Error err = platform::service::BlockSignals()) {
    log::Error("Agent execution failed", "error", err);
    return 1;
  }
  auto [code, err] = run(std::vector<std::string>(argv, argv + argc));
  if (err) {
    log::Error("Agent execution failed", "error", err);
    return 1;
  }
  return code;
}
