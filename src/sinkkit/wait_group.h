// A group of threads that is always joined.
//
// Go starts a function on a thread of the group; Wait joins every thread
// started so far. The destructor waits too, so no thread of the group can
// outlive the state it uses when a caller returns early. A pipeline starts
// its stages with Go and waits for all of them before it reads their
// results.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace strova::sinkkit {

class WaitGroup {
 public:
  WaitGroup() = default;
  ~WaitGroup() { Wait(); }
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Runs fn on a new thread of the group. Thread-safe; may be called from a
  // thread of the group itself.
  void Go(std::function<void()> fn);

  // Joins every thread started before and while it waits. Must not be called
  // from a thread of the group (it would wait for itself).
  void Wait();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace strova::sinkkit
