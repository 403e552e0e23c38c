// The service dispatcher: how the agent runs under the service manager.
//
// The manager is systemd with a Type=notify unit. The service's states become
// notifications (running: "READY=1", stop pending: "STOPPING=1"); its control
// requests arrive as signals: SIGTERM (stop, also sent at shutdown) and
// SIGINT are stop requests, SIGHUP, SIGUSR1 and SIGUSR2 are requests the
// service does not accept. The service's exit code is the process's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"

namespace strova::platform::service {

enum class State { kStartPending, kRunning, kStopPending };

enum class Control {
  kStop,   // stop or shut down
  kOther,  // a request the service does not accept
};

struct ControlRequest {
  Control cmd;
  uint32_t number;  // the request's own number (the signal that carried it)
};

using ControlHandler = std::function<void(const ControlRequest&)>;

// The service manager as a service handler sees it.
class Manager {
 public:
  virtual ~Manager() = default;
  // Tells the manager the service's state. Failures are the manager's
  // business; they are reported on standard error.
  virtual void Report(State state) = 0;
  // Delivers control requests to fn on another thread; requests that came
  // before are delivered at once, in order. An empty fn stops the delivery:
  // once the call returns, the previous fn is not running.
  virtual void SetControlHandler(ControlHandler fn) = 0;
};

// Holds back "READY=1" until the program says that its own start-up has
// succeeded. systemd reads "READY=1" as the end of the start: a service that
// fails before it fails its start (so `systemctl start` reports the failure)
// instead of flapping between active and failed. The running state is still
// reported when the service handler reports it; only the notification
// waits for both. Once the stop is pending, "READY=1" is never sent.
class ReadyGate {
 public:
  // The program's start-up has succeeded. Any thread; once is enough.
  void Release();

 private:
  friend class SystemdManager;
  void Running(std::function<void()> notify);
  void Stopping();
  void SendLocked();

  std::mutex mu_;
  std::function<void()> notify_;
  bool released_ = false;
  bool stopping_ = false;
  bool sent_ = false;
};

// Runs the service handler `main` with the start parameters (the process
// arguments after the program path and the mode word) and the manager, and
// returns the service's exit code. Fails at once, like a service started
// outside the manager, when NOTIFY_SOCKET is not set. With `ready`, the
// running state's notification waits for ready->Release().
using ServiceMain =
    std::function<uint32_t(const std::vector<std::string>& args, Manager& manager)>;
Result<uint32_t> RunServiceDispatcher(const std::vector<std::string>& process_args,
                                      const ServiceMain& main,
                                      std::shared_ptr<ReadyGate> ready = nullptr);

}  // namespace strova::platform::service
