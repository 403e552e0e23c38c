/*
 * Runs the service under systemd's notify protocol: RunServiceDispatcher needs NOTIFY_SOCKET,
 * starts a signal watcher whose callbacks become control requests on a SystemdManager, and calls
 * the service's main with that manager. Requests that arrive before main sets a handler queue in
 * early_ and are replayed in order once it does. Report turns states into notifications, with
 * READY=1 routed through the ReadyGate when one is given, so it is sent only after both Running
 * and Release.
 */
#include "platform/service/dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/io.h"
#include "platform/service/notify.h"
#include "platform/service/signals.h"
#include "platform/service/standard_error.h"

namespace strova::platform::service {

void ReadyGate::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  SendLocked();
}

void ReadyGate::Running(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(mu_);
  notify_ = std::move(notify);
  SendLocked();
}

void ReadyGate::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
}

void ReadyGate::SendLocked() {
  // Sends at most once, and never after Stopping, whichever of Release and Running comes last.
  if (!notify_ || !released_ || stopping_ || sent_) return;
  sent_ = true;
  notify_();
}

namespace {

void Send(const char* msg) {
  // The journal is the last place a failed notification can be told: the
  // standard error the process was given, not descriptor 2, which daemon
  // mode points at the day's log file (whose lines are the logger's alone).
  if (Error err = Notify(msg)) WriteStandardError(err.Text());
}

ControlRequest FromSignal(int signo) {
  bool stop = std::find(kServiceStopSignals.begin(), kServiceStopSignals.end(), signo) !=
              kServiceStopSignals.end();
  // The signal number itself becomes the request's number; any signal not among the stop signals
  // is kOther.
  return {stop ? Control::kStop : Control::kOther, static_cast<uint32_t>(signo)};
}

}  // namespace

class SystemdManager : public Manager {
 public:
  explicit SystemdManager(std::shared_ptr<ReadyGate> ready) : ready_(std::move(ready)) {}

  void Report(State state) override {
    switch (state) {
      case State::kStartPending:
        return;  // the manager counts a notify service as starting until READY=1
      case State::kRunning:
        if (ready_) {
          ready_->Running([] { Send("READY=1"); });
        } else {
          Send("READY=1");
        }
        return;
      case State::kStopPending:
        // Closing the gate before STOPPING=1 keeps a later Release from sending READY=1 after it.
        if (ready_) ready_->Stopping();
        Send("STOPPING=1");
        return;
    }
  }

  void SetControlHandler(ControlHandler fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(fn);
    if (!handler_) return;
    // The queue is drained under mu_, so a request delivered meanwhile waits for the lock and
    // comes after the queued ones.
    while (!early_.empty()) {
      handler_(early_.front());
      early_.pop_front();
    }
  }

  // Called on the signal thread.
  void Deliver(const ControlRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (handler_) {
      handler_(r);
    } else {
      early_.push_back(r);
    }
  }

 private:
  const std::shared_ptr<ReadyGate> ready_;
  std::mutex mu_;
  ControlHandler handler_;
  std::deque<ControlRequest> early_;
};

Result<uint32_t> RunServiceDispatcher(const std::vector<std::string>& process_args,
                                      const ServiceMain& main, std::shared_ptr<ReadyGate> ready) {
  const char* socket = std::getenv(kNotifySocketEnv);
  if (socket == nullptr || *socket == '\0') {
    return Error::New(
        "the service process could not connect to the service manager: NOTIFY_SOCKET is not set");
  }
  SystemdManager manager(std::move(ready));
  std::vector<int> signals(kServiceStopSignals.begin(), kServiceStopSignals.end());
  signals.insert(signals.end(), kServiceInvalidSignals.begin(), kServiceInvalidSignals.end());
  auto [watcher, err] = SignalWatcher::Start(
      signals, [&manager](int signo) { manager.Deliver(FromSignal(signo)); });
  if (err) return Wrap(err, "failed to watch service control requests - ");

  std::vector<std::string> args;
  // Drops the program path and the mode word: {"agent", "service", "-x"} gives {"-x"}.
  if (process_args.size() > 2) args.assign(process_args.begin() + 2, process_args.end());
  uint32_t code = main(args, manager);
  // Clears the handler first, so once main returns no request reaches its handler; later signals
  // only queue until the watcher stops.
  manager.SetControlHandler(nullptr);
  watcher.reset();
  return code;
}

}  // namespace strova::platform::service
