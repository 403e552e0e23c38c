// Captures the process's log while it lives: installs a capturing writer (and
// a minimum level) and a hook that records the warnings and errors, and puts
// the previous writer, level and hook back when it goes out of scope. One at a
// time per test; the log is process-wide.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io.h"
#include "log/log.h"

namespace strova::testsupport {

class LogCapture {
 public:
  // One warning or error as the hook saw it.
  struct Record {
    std::string msg;
    // Keys and values as the line format renders them (unquoted), in order.
    std::vector<std::pair<std::string, std::string>> pairs;

    // The value of `key`; empty when absent.
    std::string Value(std::string_view key) const;
    // "msg key value key value ...".
    std::string Flat() const;
  };

  explicit LogCapture(log::Level level = log::LevelTrace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written, as written.
  std::string Text() const;
  // One entry per line written, without its leading time field but with its
  // line feed: "level=INFO msg=\"...\" key=value\n".
  std::vector<std::string> Lines() const;
  // The warnings and errors, in order.
  std::vector<Record> Records() const;
  // Forgets what was captured so far.
  void Clear();
  // Waits until at least n lines were captured; false when `limit` passed
  // first (a bound that only a broken test reaches).
  bool WaitForLines(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  class Sink;

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Writer> previous_writer_;
  log::Level previous_level_;
  log::HookFunc previous_hook_;
};

}  // namespace strova::testsupport
