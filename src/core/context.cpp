#include "core/context.h"

#include <thread>
#include <utility>

namespace strova {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

// One thread for the whole process fires deadlines, so OnCancel callbacks
// run when a deadline passes even when nobody polls the context.
class DeadlineTimer {
 public:
  // Never destroyed: the thread lives until the process ends. Joining it
  // from a static destructor would run after libraries' own exit clean-up
  // (OpenSSL drops the thread-local state that gRPC cancellations on this
  // thread create), and a deadline callback could still touch what other
  // static destructors already freed.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t Add(Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    uint64_t id = ++next_id_;
    auto it = queue_.emplace(at, Entry{id, std::move(ctx)});
    index_.emplace(id, it);
    // The thread waits for the earliest deadline: a later one, the usual
    // case (every stream operation adds one), need not wake it.
    if (it == queue_.begin()) cv_.notify_all();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(it->second);
    index_.erase(it);
  }

  ~DeadlineTimer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context> ctx;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        // A copy: Remove may erase the entry while this thread waits.
        const Clock::time_point at = first->first;
        cv_.wait_until(lock, at);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second.ctx);
      index_.erase(first->second.id);
      queue_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->CancelWith(expired_);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
  std::map<uint64_t, std::multimap<Clock::time_point, Entry>::iterator> index_;
  uint64_t next_id_ = 0;
  bool stop_ = false;
  // This thread's own copy of kErrDeadlineExceeded (the same error): the
  // process may be destroying the global while a last deadline fires.
  const Error expired_ = kErrDeadlineExceeded;
  std::thread thread_;
};

Context::~Context() {
  if (timer_id_) DeadlineTimer::Get().Remove(timer_id_);
  if (parent_cb_) {
    if (auto p = parent_.lock()) p->RemoveOnCancel(parent_cb_);
  }
}

void Context::CheckDeadlineLocked(std::unique_lock<std::mutex>& lock) const {
  if (err_ || !deadline_ || Clock::now() < *deadline_) return;
  lock.unlock();
  const_cast<Context*>(this)->CancelWith(kErrDeadlineExceeded);
  lock.lock();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_;
}

bool Context::Done() const {
  std::unique_lock<std::mutex> lock(mu_);
  CheckDeadlineLocked(lock);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::unique_lock<std::mutex> lock(mu_);
  CheckDeadlineLocked(lock);
  return err_;
}

bool Context::WaitFor(Duration d) const {
  if (d <= Duration::zero()) return Done();
  return WaitUntil(Clock::now() + d);
}

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    CheckDeadlineLocked(lock);
    if (err_) return true;
    Clock::time_point until = t;
    if (deadline_ && *deadline_ < until) until = *deadline_;
    if (Clock::now() >= until) {
      CheckDeadlineLocked(lock);
      return static_cast<bool>(err_);
    }
    cv_.wait_until(lock, until);
  }
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    CheckDeadlineLocked(lock);
    if (err_) return;
    if (deadline_) {
      cv_.wait_until(lock, *deadline_);
    } else {
      cv_.wait(lock);
    }
  }
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  CheckDeadlineLocked(lock);
  if (err_) {
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnCancel(uint64_t id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (callbacks_.erase(id)) return;
  if (running_thread_ == std::this_thread::get_id()) return;
  cb_done_.wait(lock, [&] { return running_cb_ != id; });
}

void Context::CancelWith(const Error& err) {
  std::unique_lock<std::mutex> lock(mu_);
  if (err_) return;
  err_ = err;
  cv_.notify_all();
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks_.erase(it);
    running_cb_ = id;
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    running_cb_ = 0;
    running_thread_ = std::thread::id();
    cb_done_.notify_all();
  }
  uint64_t timer = std::exchange(timer_id_, 0);
  uint64_t parent_cb = std::exchange(parent_cb_, 0);
  std::weak_ptr<Context> parent = parent_;
  lock.unlock();
  if (timer) DeadlineTimer::Get().Remove(timer);
  if (parent_cb) {
    if (auto p = parent.lock()) p->RemoveOnCancel(parent_cb);
  }
}

void Context::EndBy(Clock::time_point t) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_ || (deadline_ && *deadline_ <= t)) return;
    if (Clock::now() < t) {
      deadline_ = t;
      if (timer_id_) DeadlineTimer::Get().Remove(timer_id_);
      timer_id_ = DeadlineTimer::Get().Add(t, weak_from_this());
      // Waiters take the new deadline into their wait.
      cv_.notify_all();
      return;
    }
  }
  CancelWith(kErrDeadlineExceeded);
}

Ctx Background() {
  static const Ctx kBackground = std::make_shared<Context>(Context::Private{});
  return kBackground;
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  auto child = std::make_shared<Context>(Context::Private{});
  child->deadline_ = parent->Deadline();
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  Context* p = parent.get();
  uint64_t id = parent->OnCancel([weak, p] {
    if (auto c = weak.lock()) c->CancelWith(p->Err());
  });
  {
    std::lock_guard<std::mutex> lock(child->mu_);
    // id 0: the parent had already ended and the child is cancelled.
    if (!child->err_) child->parent_cb_ = id;
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->CancelWith(kErrCanceled);
  };
  return {child, cancel};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  if (child->deadline_ && *child->deadline_ <= deadline) return {child, cancel};
  {
    std::lock_guard<std::mutex> lock(child->mu_);
    child->deadline_ = deadline;
    if (!child->err_) child->timer_id_ = DeadlineTimer::Get().Add(deadline, child);
  }
  if (Clock::now() >= deadline) child->CancelWith(kErrDeadlineExceeded);
  return {child, cancel};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Ctx, CancelFunc> WithGrace(const Ctx& parent, Duration grace) {
  auto child = std::make_shared<Context>(Context::Private{});
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  // Runs at once, on this thread, when the parent has already ended.
  uint64_t id = parent->OnCancel([weak, grace] {
    if (auto c = weak.lock()) c->EndBy(Clock::now() + grace);
  });
  {
    std::lock_guard<std::mutex> lock(child->mu_);
    if (!child->err_) child->parent_cb_ = id;
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->CancelWith(kErrCanceled);
  };
  return {child, cancel};
}

}  // namespace strova
