/*
 * Starts each runner's thread, which runs the body, then cancels the runner's context, then clears
 * the shared running flag as its very last step.
 */
#include "agent/runtime/runner.h"

namespace strova::agent {

std::shared_ptr<Runner> Runner::Start(const Ctx& parent, Body body) {
  std::shared_ptr<Runner> r(new Runner());
  auto [ctx, cancel] = WithCancel(parent);
  r->cancel_ = cancel;
  r->running_->store(true);
  r->thread_ = std::thread([ctx = ctx, cancel = cancel, running = r->running_, body = std::move(body)] {
    body(ctx);
    cancel();
    running->store(false);  // last
  });
  return r;
}

Runner::~Runner() {
  // Cancels before joining, so a body that ends on cancellation lets the join finish.
  Cancel();
  Join();
}

void Runner::Cancel() {
  if (cancel_) cancel_();
}

void Runner::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace strova::agent
