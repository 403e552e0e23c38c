// The program entry: picks the mode from the first argument and hands the
// host its start and run functions.
//
//   strova-agent [daemon] [flags]   under systemd (Type=notify), logging to daily files
//   strova-agent terminal [flags]   in the console, logging to standard output
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/data/directories.h"
#include "agent/env.h"
#include "cmd/agent/flags.h"
#include "controldb/controldb.h"
#include "controldb/jsonfields/schedule/schedule.h"
#include "filesystem/volumes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/text.h"
#include "daemon/daemon.h"
#include "platform/credentials/credential_store.h"
#include "platform/service/signals.h"
#include "security/secrets/windows_credential_manager.h"
#include "log/log.h"
#include "sinkkit/rolling_writer.h"

namespace strova {
namespace {

// The process's own argument memory, where secrets given as flags are
// overwritten once parsed.
int g_argc = 0;
char** g_argv = nullptr;

// Parses the flags and runs the agent. `first` is the index in argv of
// args[0]. A start-up failure of the agent is returned only when
// `failOnStartup` is set (daemon mode, so that systemd restarts the agent).
Error runAgent(const Ctx& ctx, const agent::Env& env, const agent::RunOptions& opts,
               const std::vector<std::string>& args, size_t first, bool failOnStartup) {
  std::string name = g_argc > 0 ? g_argv[0] : "strova-agent";
  if (g_argc > 1) name += std::string(" ") + g_argv[1];
  std::vector<cmd::SecretSpan> secrets;
  auto [req, err] = cmd::getAgentRunRequest(args, name, std::cerr, &secrets);
  cmd::ScrubArguments(g_argv, g_argc, first, secrets);
  if (err) return err;
  Error runErr = agent::Run(ctx, env, req, opts);
  if (runErr && failOnStartup) return Wrap(runErr, "agent start-up failed - ");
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
  return agent::Init();
}

// The process exit code, or the error that ends the process with code 1.
Result<int> run(const std::vector<std::string>& args) {
  // How the agent reaches this machine; built once, before any thread.
  agent::Env machine = agent::ProductionEnv();
  agent::RunOptions options;
  // Overrides for development and for tests of the built program: a
  // credential folder and a tray socket of their own, so that a second agent
  // can run beside the machine's.
  if (const char* dir = std::getenv("STROVA_CREDENTIALS_DIR"); dir != nullptr && *dir != '\0') {
    machine.Secrets = std::make_shared<secrets::WindowsCredentialManager>(
        platform::credentials::CredentialStore(dir));
  }
  // Folders that stand in for the machine's volumes (':'-separated), each
  // taken as a fixed, writable ext4 volume.
  if (const char* vols = std::getenv("STROVA_VOLUMES"); vols != nullptr && *vols != '\0') {
    machine.Volumes = [list = std::string(vols)]() -> Result<std::vector<filesystem::Win32_Volume>> {
      std::vector<filesystem::Win32_Volume> out;
      size_t start = 0;
      while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        filesystem::Win32_Volume v;
        v.GUID = StrFormat("%08x-0000-4000-8000-000000000000", schedule::SeedHash(dir));
        v.Name = dir;
        v.Mountpoint = dir == "/" ? dir : dir + "/";
        v.DriveType = filesystem::DriveTypeFixed;
        v.FileSystem = "ext4";
        out.push_back(std::move(v));
      }
      return out;
    };
  }
  if (const char* sock = std::getenv("STROVA_TRAY_SOCKET"); sock != nullptr && *sock != '\0') {
    options.tray.listen.path = sock;
  }
  const agent::Env env = machine;
  std::string mode = args.size() > 1 ? args[1] : "daemon";
  if (mode == "daemon") {
    auto [code, err] = daemon::StartDaemon(
        daemonStart,
        [&env, &options](const Ctx& ctx, const std::vector<std::string>& params) {
          return runAgent(ctx, env, options, params, 2, true);
        },
        args);
    if (err) return err;
    return static_cast<int>(code);
  }
  if (mode == "terminal") {
    Error err = daemon::StartTerminal(
        [] { return agent::Init(); },
        [&env, &options](const Ctx& ctx, const std::vector<std::string>& all) {
          return runAgent(ctx, env, options, all, 0, false);
        },
        args);
    if (err) return err;
    return 0;
  }
  if (mode == "manual") return Error::New("unsupported operation");
  return Error::New(StrFormat("unknown mode '%s'", mode.c_str()));
}

}  // namespace
}  // namespace strova

int main(int argc, char** argv) {
  using namespace strova;
  g_argc = argc;
  g_argv = argv;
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
