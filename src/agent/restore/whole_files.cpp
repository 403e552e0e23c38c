#include "agent/restore/whole_files.h"

#include <utility>

namespace strova::tasks {
namespace {

// A few files' worth per thread: enough to keep the threads busy while the
// restoring thread reads the next reply, little memory (each holds at most
// one block).
constexpr size_t kQueuedPerThread = 16;
// Files handed over together: a thread woken for each file costs the
// restoring thread more than the file's checks.
constexpr size_t kHandOver = 16;

}  // namespace

WholeFileWriters::WholeFileWriters(size_t threads, WriteFn write) : write_(std::move(write)) {
  threads_.reserve(threads == 0 ? 1 : threads);
  for (size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) threads_.emplace_back([this] { Run(); });
}

WholeFileWriters::~WholeFileWriters() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

size_t WholeFileWriters::QueueLimit() const { return kQueuedPerThread * threads_.size(); }

void WholeFileWriters::Add(WholeFileJob job) {
  added_.push_back(std::move(job));
  if (added_.size() >= kHandOver) Flush();
}

void WholeFileWriters::Flush() {
  if (added_.empty()) return;
  const size_t n = added_.size();
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return queue_.size() < QueueLimit(); });
  for (WholeFileJob& job : added_) queue_.push_back(std::move(job));
  lock.unlock();
  added_.clear();
  if (n >= threads_.size()) {
    work_cv_.notify_all();
  } else {
    for (size_t i = 0; i < n; ++i) work_cv_.notify_one();
  }
}

std::vector<WholeFileDone> WholeFileWriters::Collect() {
  Flush();
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  return std::exchange(done_, {});
}

void WholeFileWriters::Cancel() {
  added_.clear();
  std::unique_lock lock(mu_);
  queue_.clear();
  done_cv_.wait(lock, [&] { return running_ == 0; });
  done_.clear();
}

void WholeFileWriters::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    WholeFileJob job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // The restoring thread waits for room only where the queue was full.
    const bool room = queue_.size() + 1 == QueueLimit();
    lock.unlock();
    if (room) done_cv_.notify_all();
    WholeFileDone done = write_(job);
    // The folder is let go before the restoring thread may close it.
    job.folder.reset();
    lock.lock();
    done_.push_back(std::move(done));
    --running_;
    if (queue_.empty() && running_ == 0) done_cv_.notify_all();
  }
}

}  // namespace strova::tasks
