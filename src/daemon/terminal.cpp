// The console host (daemon.h): the run in a terminal, cancelled by the first
// console signal, its error handed back to the program.
#include "daemon/daemon.h"
#include "daemon/host.h"
#include "platform/service/signals.h"
#include "log/log.h"

namespace strova::daemon {

using platform::service::Control;
using platform::service::ControlRequest;
using platform::service::SignalWatcher;

Error StartTerminal(DaemonStartFunc start, DaemonRunFunc run,
                    const std::vector<std::string>& process_args) {
  if (Error err = start()) return err;

  // Room for one pending console event: a second interrupt while the run is
  // ending is not acted on.
  internal::HostEvents events(1);
  auto [watcher, err] = SignalWatcher::Start(platform::service::kConsoleSignals, [&events](int s) {
    events.Push(ControlRequest{Control::kStop, static_cast<uint32_t>(s)});
  });
  if (err) return Wrap(err, "failed to watch console signals - ");
  internal::RunThread runner(run, process_args, events);

  bool returned = false;
  internal::HostEvents::Event e = events.Next();
  if (e.request) {
    log::Info("Received interrupt signal");
    runner.Cancel();
  } else if (e.err) {
    return e.err;
  } else {
    log::Info("Daemon run() returned");
    returned = true;
  }

  Error result = returned ? Error() : events.WaitResult();
  if (result) return result;
  log::Info("Daemon stopped gracefully");
  return {};
}

}  // namespace strova::daemon
