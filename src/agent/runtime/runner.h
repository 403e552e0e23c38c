// A runner: one kind of background work (backup, tasks, log forwarding) on a
// thread of its own under its own cancellable context.
//
// The running flag is true from just before the thread starts until the
// thread's very last step: the body has released its handles and the
// runner's context has been cancelled by then, so the main loop never starts
// a second runner of a kind while the first still holds resources. Whoever
// keeps the handle joins the thread (Join, or the destructor, which also
// cancels).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/context.h"

namespace strova::agent {

class Runner {
 public:
  using Body = std::function<void(const Ctx& ctx)>;

  // Starts body on a new thread under a cancellable child of parent.
  static std::shared_ptr<Runner> Start(const Ctx& parent, Body body);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Cancels the runner's context; harmless twice or after the end.
  void Cancel();
  bool IsRunning() const { return running_->load(); }
  // Waits for the thread to end.
  void Join();

 private:
  Runner() = default;
  CancelFunc cancel_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace strova::agent
