// The service and console host.
//
// Both hosts take a start function, which prepares the process, and a run
// function, which they run on a thread of their own with a cancellable
// context. The service manager's stop request, or an interrupt in the
// console, cancels that context; the host then waits, without a time limit,
// for the run to return, and fixes the outcome:
//
//                      service (exit code)                console (result)
//   start fails        1, nothing logged                  the start error
//   run returns error  "Daemon run() returned error", 1   the run error
//   run returns        "Daemon run() returned",            "Daemon run() returned",
//                      "Daemon stopped gracefully", 0      "Daemon stopped gracefully"
//
// A stop request is logged as "Received interrupt signal". The host knows
// nothing of the agent.
//
// Signals: main() must call platform::service::BlockSignals() before any
// thread starts; the hosts then read the signals on a thread of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "platform/service/dispatcher.h"

namespace strova::daemon {

// Prepares the process; an error ends the host before the run starts.
using DaemonStartFunc = std::function<Error()>;
// Runs until it returns by itself; expected to return soon after its
// context is cancelled.
using DaemonRunFunc =
    std::function<Error(const Ctx& ctx, const std::vector<std::string>& args)>;

// Runs under the service manager. The run function gets the service's start
// parameters (the process arguments after the mode word). Returns the
// service's exit code, with which the process is to exit, or the
// dispatcher's error (for example when started outside the manager). With
// `ready`, the manager hears of the running state only once the program
// has released the gate (see platform::service::ReadyGate).
Result<uint32_t> StartDaemon(DaemonStartFunc start, DaemonRunFunc run,
                             const std::vector<std::string>& process_args,
                             std::shared_ptr<platform::service::ReadyGate> ready = nullptr);

// Runs in the console. The run function gets the whole process argument
// list (program path and mode word included). SIGINT, SIGQUIT, SIGHUP and
// SIGTERM cancel the run; later ones are not acted on.
Error StartTerminal(DaemonStartFunc start, DaemonRunFunc run,
                    const std::vector<std::string>& process_args);

// The service handler.
class service {
 public:
  service(DaemonStartFunc start, DaemonRunFunc run)
      : start_(std::move(start)), run_(std::move(run)) {}

  // Runs the service from start pending to its exit code, taking control
  // requests from and reporting states to the manager.
  uint32_t Execute(const std::vector<std::string>& args, platform::service::Manager& manager);

 private:
  DaemonStartFunc start_;
  DaemonRunFunc run_;
};

}  // namespace strova::daemon
