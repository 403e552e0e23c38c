/*
 * Redirects the process-wide log into a shared Sink while a LogCapture lives: the writer side
 * keeps raw text and one line per write, and the hook side keeps structured records. The getters
 * copy out under the sink's mutex. The destructor restores what the constructor saved, and
 * WaitForLines sleeps on the sink's condition variable until enough writes have arrived.
 */
#include "testsupport/log_capture.h"

namespace strova::testsupport {

class LogCapture::Sink : public Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      text.append(p);
      // Each Write counts as one line; the text up to the first space (the time field) is cut, and
      // a write with no space is kept whole.
      size_t space = p.find(' ');
      lines.emplace_back(space == std::string_view::npos ? p : p.substr(space + 1));
    }
    // Notified after the lock is released, so WaitForLines wakes to a mutex it can take.
    cv.notify_all();
    return p.size();
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string text;
  std::vector<std::string> lines;
  std::vector<Record> records;
};

// The first pair with that key wins; an absent key and an empty value both give "".
std::string LogCapture::Record::Value(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

std::string LogCapture::Record::Flat() const {
  std::string out = msg;
  for (const auto& [k, v] : pairs) out += " " + k + " " + v;
  return out;
}

LogCapture::LogCapture(log::Level level)
    : sink_(std::make_shared<Sink>()),
      previous_writer_(log::GetLogWriter()),
      previous_level_(log::GetLogLevel()),
      previous_hook_(log::GetHook()) {
  log::SetLogWriter(sink_);
  log::SetLogLevel(level);
  // The hook holds the sink, not this object, so a late call is harmless.
  log::SetHook([sink = sink_](std::string_view msg, const log::Args& args) {
    Record r{std::string(msg), {}};
    // Arguments alternate key, value; an odd last argument has no value and is skipped.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      bool quote = false;
      std::string key = args[i].Render(&quote);
      r.pairs.emplace_back(std::move(key), args[i + 1].Render(&quote));
    }
    std::lock_guard<std::mutex> lock(sink->mu);
    sink->records.push_back(std::move(r));
  });
}

LogCapture::~LogCapture() {
  log::SetHook(previous_hook_);
  log::SetLogWriter(previous_writer_);
  log::SetLogLevel(previous_level_);
}

std::vector<LogCapture::Record> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->records;
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->text;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->lines;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(sink_->mu);
  sink_->text.clear();
  sink_->lines.clear();
  sink_->records.clear();
}

bool LogCapture::WaitForLines(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(sink_->mu);
  return sink_->cv.wait_for(lock, limit, [&] { return sink_->lines.size() >= n; });
}

}  // namespace strova::testsupport
