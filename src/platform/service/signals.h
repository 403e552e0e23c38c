// Process signals as requests: the Linux stand-in for the service manager's
// control requests and for the console's control events.
//
// The signals are never handled asynchronously. main() blocks them before any
// thread exists (BlockSignals), so every thread inherits the mask, and a
// SignalWatcher reads them one by one on a thread of its own. A blocked signal
// raised while nobody watches stays pending until the next watcher reads it.
#pragma once

#include <signal.h>

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "core/result.h"

namespace strova::platform::service {

// Stop requests under the service manager (SIGTERM is also the shutdown
// signal); other control requests there are invalid. Constant-initialised,
// so they are usable from static initialisers that run before main.
inline constexpr std::array<int, 2> kServiceStopSignals = {SIGTERM, SIGINT};
inline constexpr std::array<int, 3> kServiceInvalidSignals = {SIGHUP, SIGUSR1, SIGUSR2};
// Ctrl+C, Ctrl+\, terminal closed, shutdown.
inline constexpr std::array<int, 4> kConsoleSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Blocks every signal above in the calling thread and ignores SIGPIPE (a
// closed peer then shows as an EPIPE error). Call it first in main, before
// any thread starts, so that no thread receives these signals directly.
Error BlockSignals();

class SignalWatcher {
 public:
  using Handler = std::function<void(int signo)>;

  // Passes every arrival of one of `signals` to fn, in order, on a thread of
  // its own. The signals must be blocked in the calling thread (and, for them
  // not to end the process, in every other thread).
  static Result<std::unique_ptr<SignalWatcher>> Start(std::span<const int> signals,
                                                      Handler fn);
  // Stops watching; once it returns fn is not running and is never called
  // again. Signals arriving later stay pending.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int signal_fd, int wake_fd, Handler fn);
  void Loop();

  const int signal_fd_;
  const int wake_fd_;
  const Handler fn_;
  std::thread thread_;
};

}  // namespace strova::platform::service
