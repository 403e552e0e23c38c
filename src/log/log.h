// The process-wide structured logger.
//
//   log::Info("Starting agent execution loop", "version", "1.0.20");
//   log::Warn("Failed to read file", "path", path, "error", err);
//
// Each record is one line "time=<RFC 3339 ms> level=<NAME> msg=<msg> k=v ..."
// written with one Write call to the current writer. Warnings and errors are
// handed, unformatted, to the installed hook before the level filter applies.
// The writer, the minimum level and the hook are replaced atomically; logging
// never fails towards the caller.
//
// A failure must reach someone who reads it: a warning or error that the
// writer fails to take (a full or read-only disk) also goes to the fallback
// writer (the journal), the first one of a run of failures preceded by a
// line with the writer's error; an error that the writer drops on purpose
// (its size bound, kErrLineDropped) goes there too.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "core/result.h"
#include "core/timeval.h"

namespace strova::log {

// Any integer is a level; the named ones are below.
enum Level : int64_t {
  LevelTrace = -8,
  LevelDebug = -4,
  LevelInfo = 0,
  LevelWarning = 4,
  LevelError = 8,
};

// "TRACE" below -4, "DEBUG" below 0, "INFO" below 4, "WARN" below 8, else "ERROR".
std::string LevelString(Level level);

// Upper-cases the text (Unicode, no trimming) and accepts exactly TRACE,
// DEBUG, INFO, WARN, ERROR; anything else gives LevelInfo and
// "unknown log level: <UPPER-CASED TEXT>".
Result<Level> ParseLogLevel(std::string_view text);

// Raw bytes: always written quoted.
struct Bytes {
  std::string data;
};

// One element of a record's key/value list.
class Value {
 public:
  enum class Kind { kNull, String, kInt, kUint, kBool, kFloat, kDuration, kTime, Error, kBytes };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(const char* s) : kind_(Kind::String), str_(s ? s : "") {}
  Value(std::string s) : kind_(Kind::String), str_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), str_(s) {}
  Value(bool b) : kind_(Kind::kBool), u_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  Value(double d) : kind_(Kind::kFloat), f_(d) {}
  Value(float f) : kind_(Kind::kFloat), f_(f), f32_(true) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(const ::strova::Time& t) : kind_(Kind::kTime), time_(t) {}
  Value(const ::strova::Error& e) : kind_(Kind::Error), str_(e.Text()), err_(e) {}
  Value(Bytes b) : kind_(Kind::kBytes), str_(std::move(b.data)) {}
  // Anything that renders itself as text.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Value(const T& t) : kind_(Kind::String), str_(t.String()) {}

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::String; }
  const std::string& Str() const { return str_; }
  int64_t Int() const { return i_; }
  uint64_t Uint() const { return u_; }
  double Float() const { return f_; }
  const ::strova::Error& ErrorValue() const { return err_; }

  // The value as the log line shows it, before quoting; `always_quote` is set
  // for byte sequences.
  std::string Render(bool* always_quote) const;

 private:
  Kind kind_ = Kind::kNull;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool f32_ = false;
  ::strova::Time time_;
  ::strova::Error err_;
};

using Args = std::vector<Value>;
using HookFunc = std::function<void(std::string_view msg, const Args& args)>;

// What a writer returns for a line it dropped on purpose (a size bound), as
// opposed to one it failed to write.
extern const ::strova::Error kErrLineDropped;

void SetLogLevel(Level level);
Level GetLogLevel();
// Builds a new line formatter over `writer` and makes it current. The
// formatter keeps the writer alive but never closes it.
void SetLogWriter(std::shared_ptr<Writer> writer);
// The current writer (to be put back after a temporary replacement).
std::shared_ptr<Writer> GetLogWriter();
// Where the lines go that the writer cannot take (see above); none at
// first, and nullptr removes it.
void SetFallbackWriter(std::shared_ptr<Writer> writer);
// Installs (replaces) the hook for warnings and errors.
void SetHook(HookFunc fn);
// The current hook (empty when none), to be put back later.
HookFunc GetHook();

// True when records at `level` pass the filter.
bool Enabled(Level level);

// Formats and writes one record if its level passes the filter.
void Record(Level level, std::string_view msg, const Args& args);
// Calls the hook (if any), then Record.
void HookedRecord(Level level, std::string_view msg, const Args& args);

// Text quoting of the line format, exposed for the forwarding of lines.
bool NeedsQuoting(std::string_view s);
std::string Quote(std::string_view s);
// Appends " key=value" pairs as the line format walks them.
void AppendPairs(std::string& out, const Args& args);

template <class... A>
void Error(std::string_view msg, A&&... args) {
  HookedRecord(LevelError, msg, Args{Value(std::forward<A>(args))...});
}
template <class... A>
void Warn(std::string_view msg, A&&... args) {
  HookedRecord(LevelWarning, msg, Args{Value(std::forward<A>(args))...});
}
template <class... A>
void Info(std::string_view msg, A&&... args) {
  if (!Enabled(LevelInfo)) return;
  Record(LevelInfo, msg, Args{Value(std::forward<A>(args))...});
}
template <class... A>
void Debug(std::string_view msg, A&&... args) {
  if (!Enabled(LevelDebug)) return;
  Record(LevelDebug, msg, Args{Value(std::forward<A>(args))...});
}
template <class... A>
void Trace(std::string_view msg, A&&... args) {
  if (!Enabled(LevelTrace)) return;
  Record(LevelTrace, msg, Args{Value(std::forward<A>(args))...});
}

}  // namespace strova::log
