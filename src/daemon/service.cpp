// The service host (daemon.h): the run under the service manager, from
// start pending to the exit code, with the manager's stop request as its
// cancellation.
#include <utility>

#include "daemon/daemon.h"
#include "daemon/host.h"
#include "log/log.h"

namespace strova::daemon {

using platform::service::Control;
using platform::service::ControlRequest;
using platform::service::State;

uint32_t service::Execute(const std::vector<std::string>& args,
                          platform::service::Manager& manager) {
  manager.Report(State::kStartPending);
  if (start_()) return 1;  // the manager records the code; nothing to log
  manager.Report(State::kRunning);

  internal::HostEvents events(SIZE_MAX);
  // Declared after `events`, so both are gone before `events` is: the run
  // is cancelled and joined, and no request is delivered any more.
  internal::RunThread runner(run_, args, events);
  struct Unsubscribe {
    platform::service::Manager& m;
    ~Unsubscribe() { m.SetControlHandler(nullptr); }
  } unsubscribe{manager};
  manager.SetControlHandler([&events](const ControlRequest& r) { events.Push(r); });

  bool returned = false;
  for (;;) {
    internal::HostEvents::Event e = events.Next();
    if (e.request) {
      if (e.request->cmd == Control::kStop) {
        log::Info("Received interrupt signal");
        runner.Cancel();
        break;
      }
      log::Debug("Service received invalid control request", "request", e.request->number);
      continue;
    }
    if (e.err) {
      log::Info("Daemon run() returned error", "error", e.err);
      return 1;
    }
    log::Info("Daemon run() returned");
    returned = true;
    break;
  }

  manager.Report(State::kStopPending);
  Error err = returned ? Error() : events.WaitResult();
  if (err) {
    log::Info("Daemon run() returned error", "error", err);
    return 1;
  }
  log::Info("Daemon stopped gracefully");
  return 0;
}

Result<uint32_t> StartDaemon(DaemonStartFunc start, DaemonRunFunc run,
                             const std::vector<std::string>& process_args,
                             std::shared_ptr<platform::service::ReadyGate> ready) {
  service s(std::move(start), std::move(run));
  return platform::service::RunServiceDispatcher(
      process_args,
      [&s](const std::vector<std::string>& args, platform::service::Manager& m) {
        return s.Execute(args, m);
      },
      std::move(ready));
}

}  // namespace strova::daemon
