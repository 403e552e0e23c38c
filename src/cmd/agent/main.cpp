// The program entry: picks the mode from the first argument and hands the
// host its start and run functions.
//
//   strova-agent [daemon] [flags]   under systemd (Type=notify), logging to daily files
//   strova-agent terminal [flags]   in the console, logging to standard output
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "agent/rpc/grpc_log.h"
#include "agent/runtime/agent.h"
#include "agent/env.h"
#include "cmd/agent/dev_volumes.h"
#include "cmd/agent/flags.h"
#include "controldb/controldb.h"
#include "filesystem/volumes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/text.h"
#include "daemon/daemon.h"
#include "platform/credentials/credential_store.h"
#include "platform/service/cmdline.h"
#include "platform/service/dispatcher.h"
#include "platform/service/signals.h"
#include "platform/service/standard_error.h"
#include "security/secrets/windows_credential_manager.h"
#include "log/log.h"
#include "sinkkit/rolling_writer.h"

namespace strova {
namespace {

// The arguments as given, taken before anything else runs (see EarlyStart);
// the process's own argument memory no longer holds them.
const std::vector<std::string>* g_args = nullptr;

// Runs before main and before the initialisers of every library, as the
// first code of the program once it is loaded:
// - the termination signals are blocked at once, so one that arrives while
//   the libraries initialise waits for the host's handler instead of ending
//   the process by its default action;
// - the encryption key and the registration token leave the command line
//   that every local user can read (/proc/<pid>/cmdline, ps), together with
//   their lengths.
// Only the C library is ready here: nothing that needs another library's
// initialisers.
void EarlyStart(int argc, char** argv, char** /*envp*/) {
  (void)platform::service::BlockSignals();  // a failure is reported by main
  auto* args = new std::vector<std::string>(argv, argv + argc);
  platform::service::SetShownCommandLine(argc, argv, cmd::ShownCommandLine(*args));
  g_args = args;
}
__attribute__((section(".preinit_array"), used)) void (*const kEarlyStart)(int, char**,
                                                                           char**) = EarlyStart;

// What a mode word that is none of the modes wraps (its text is
// "unknown mode '<word>'").
const Error kErrUnknownMode = Error::New("unknown mode");

// The name the usage listings give the program and a mode's flag set.
std::string ProgramName() {
  return g_args == nullptr || g_args->empty() ? "strova-agent" : (*g_args)[0];
}
std::string FlagSetName() {
  std::string name = ProgramName();
  if (g_args != nullptr && g_args->size() > 1) name += " " + (*g_args)[1];
  return name;
}

// A failure that ends the process, also written to the standard error the
// process was given (the journal under systemd): the log file may be
// missing (no data folder) or out of reach of an operator's first look. A
// command line that did not parse is followed by where to look.
void ReportFatal(const Error& err) {
  platform::service::WriteStandardError("Agent execution failed: " + err.Text());
  if (Is(err, kErrUnknownMode)) {
    platform::service::WriteStandardError("Run '" + ProgramName() + " -h' to list the modes and their flags.");
  } else if (Is(err, cmd::kErrBadFlags)) {
    platform::service::WriteStandardError("Run '" + FlagSetName() + " -h' to list the flags.");
  }
}

// The standard error the process was given, as a log writer: where lines
// go that the day's file cannot take (the journal under systemd).
class JournalWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    platform::service::WriteStandardError(p);
    return p.size();
  }
};

// Parses the flags and runs the agent. A start-up failure of the agent is
// returned, so that the process ends with code 1 in either mode (and
// systemd restarts a service). -h and -help print the usage and end the run
// without error.
Error RunAgent(const Ctx& ctx, const agent::Env& env, const agent::RunOptions& opts,
               const std::vector<std::string>& args) {
  std::ostringstream out;
  auto [req, err] = cmd::getAgentRunRequest(args, FlagSetName(), out);
  // Where whoever started it sees it (the journal in daemon mode, never the
  // day's log file, which takes only the logger's lines).
  if (!out.str().empty()) platform::service::WriteStandardError(out.str());
  if (Is(err, cmd::kErrHelpRequested)) return {};
  if (err) return err;
  Error run_err = agent::Run(ctx, env, req, opts);
  if (run_err) return Wrap(run_err, "agent start-up failed - ");
  return {};
}

// Daemon mode's preparation: the day's log file in the data folder, then
// the restore privilege. A failure is written to the standard error the
// process was given, and to the log file once there is one.
Error DaemonStart(const agent::Env& env, std::shared_ptr<sinkkit::RollingWriter>& day_log) {
  auto fail = [](const Error& err, bool logged) {
    if (logged) log::Error("Agent execution failed", "error", err);
    ReportFatal(err);
    return err;
  };
  auto [dir, err] = env.data_directory();
  if (err) return fail(Wrap(err, "cannot get agent data directory - "), false);
  // Fatal-error reports go to standard error; send them to the day's file.
  auto [writer, werr] = sinkkit::CreateRollingWriter(
      dir, {sinkkit::WithChangeFileHook([](int fd) { (void)::dup2(fd, STDERR_FILENO); })});
  if (werr) return fail(Wrap(werr, "cannot create rolling file logger - "), false);
  day_log = writer;
  log::SetLogWriter(writer);
  if (Error ierr = agent::Init()) return fail(ierr, true);
  return {};
}

// The process exit code, or the error that ends the process with code 1.
Result<int> run(const std::vector<std::string>& args) {
  // Asking for the usage prepares nothing: no data folder, no log file, no
  // service manager.
  if (cmd::AsksForHelp(args)) {
    platform::service::WriteStandardError(cmd::ProgramUsage(ProgramName()));
    return 0;
  }
  std::string mode = args.size() > 1 ? args[1] : "daemon";
  // Flags that do not parse, found before anything runs; the run reports
  // them where it can (see daemon mode below).
  Error flag_err;
  std::string flag_usage;
  if (mode == "daemon" || mode == "terminal") {
    std::ostringstream usage;
    flag_err = cmd::getAgentRunRequest(args, FlagSetName(), usage).err;
    if (Is(flag_err, cmd::kErrHelpRequested)) {
      platform::service::WriteStandardError(usage.str());
      return 0;
    }
    flag_usage = usage.str();
  }

  // How the agent reaches this machine; built once, before any thread.
  agent::Env machine = agent::ProductionEnv();
  agent::RunOptions options;
  // Overrides for development and for tests of the built program: a
  // credential folder and a tray socket of their own, so that a second agent
  // can run beside the machine's.
  if (const char* dir = std::getenv("STROVA_CREDENTIALS_DIR"); dir != nullptr && *dir != '\0') {
    machine.secrets = std::make_shared<secrets::WindowsCredentialManager>(
        platform::credentials::CredentialStore(dir));
    machine.credentials_folder = dir;
  }
  // Folders that stand in for the machine's volumes (':'-separated), each
  // taken as a fixed, writable ext4 volume.
  if (const char* vols = std::getenv("STROVA_VOLUMES"); vols != nullptr && *vols != '\0') {
    machine.Volumes = [list = std::string(vols)]() -> Result<std::vector<filesystem::Win32_Volume>> {
      return cmd::FolderVolumes(list);
    };
  }
  if (const char* sock = std::getenv("STROVA_TRAY_SOCKET"); sock != nullptr && *sock != '\0') {
    options.tray.listen.path = sock;
  }
  const agent::Env env = machine;
  if (mode == "daemon") {
    // systemd hears that the service runs once the agent's start-up has
    // succeeded, so a start-up that fails for good fails the start.
    auto ready = std::make_shared<platform::service::ReadyGate>();
    agent::RunOptions daemon_options = options;
    daemon_options.started = [ready] { ready->Release(); };
    std::shared_ptr<sinkkit::RollingWriter> day_log;
    auto [code, err] = daemon::StartDaemon(
        [&env, &day_log] { return DaemonStart(env, day_log); },
        [&env, &daemon_options](const Ctx& ctx, const std::vector<std::string>& params) {
          Error run_err = RunAgent(ctx, env, daemon_options, params);
          // The service ends with code 1; main sees no error of its own. In
          // the day's log as in the console, and in the journal.
          if (run_err) {
            log::Error("Agent execution failed", "error", run_err);
            ReportFatal(run_err);
          }
          return run_err;
        },
        args, ready);
    // At a stop as at a day change, the day's file ends with how many
    // lines its bound dropped.
    if (day_log) day_log->Close();
    // Outside the service manager the run never starts, so a flag that
    // does not parse is the first thing to fix, and is said instead.
    if (err && flag_err) {
      platform::service::WriteStandardError(flag_usage);
      return flag_err;
    }
    if (err) return err;
    return static_cast<int>(code);
  }
  if (mode == "terminal") {
    Error err = daemon::StartTerminal(
        [] { return agent::Init(); },
        [&env, &options](const Ctx& ctx, const std::vector<std::string>& all) {
          return RunAgent(ctx, env, options, all);
        },
        args);
    if (err) return err;
    return 0;
  }
  if (mode == "manual") return Error::New("unsupported operation");
  return WrapText(kErrUnknownMode, StrFormat("unknown mode '%s'", mode.c_str()));
}

}  // namespace
}  // namespace strova

int main(int argc, char** argv) {
  using namespace strova;
  // Blocked already (EarlyStart); again here for the error, before anything
  // else, and so before any thread exists: every thread inherits the mask.
  platform::service::KeepStandardError();
  if (Error err = platform::service::BlockSignals()) {
    log::Error("Agent execution failed", "error", err);
    ReportFatal(err);
    return 1;
  }
  // A failure that the log cannot take reaches the journal instead, and
  // gRPC's own lines go through the logger (and so under the day file's
  // bound) instead of to descriptor 2, which daemon mode points at the
  // day's file.
  log::SetFallbackWriter(std::make_shared<JournalWriter>());
  helpers::RouteGrpcLog();
  // Where no early initialiser ran, the arguments are still whole here.
  if (g_args == nullptr) {
    g_args = new std::vector<std::string>(argv, argv + argc);
    platform::service::SetShownCommandLine(argc, argv, cmd::ShownCommandLine(*g_args));
  }
  // The service-side table descriptions must agree before anything runs.
  controldb::RunStartupSelfCheck();
  auto [code, err] = run(*g_args);
  if (err) {
    log::Error("Agent execution failed", "error", err);
    ReportFatal(err);
    return 1;
  }
  return code;
}
