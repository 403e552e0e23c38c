/*
 * Implements the process-wide structured logger. A single State holds the current line formatter,
 * the minimum level, the hook and the fallback writer in atomics, so any of them can be replaced
 * while other threads log. Record filters by level, builds the line from LineStart and AppendPairs
 * (quoting through NeedsQuoting and Quote), then writes it under the formatter's mutex; a write
 * that fails goes to Fallback. Printable and space runes are classified with ICU character
 * categories. HookedRecord calls the hook before Record, so the hook sees warnings and errors even
 * when the level filter drops them.
 */
#include "log/log.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/text.h"
#include "core/utf8.h"

namespace strova::log {

namespace {

// One formatter per writer: its lock keeps lines from different threads from
// interleaving within that writer.
struct LineFormatter {
  explicit LineFormatter(std::shared_ptr<Writer> w) : writer(std::move(w)) {}
  std::shared_ptr<Writer> writer;
  std::mutex mu;
  // A failed line went to the fallback writer, and no line was written
  // since; guarded by mu.
  bool failing = false;
};

struct State {
  // Lines go to standard output until SetLogWriter replaces the formatter.
  std::atomic<std::shared_ptr<LineFormatter>> logger{
      std::make_shared<LineFormatter>(std::make_shared<FdWriter>(STDOUT_FILENO))};
  std::atomic<int64_t> level{LevelInfo};
  std::atomic<std::shared_ptr<const HookFunc>> hook{nullptr};
  std::atomic<std::shared_ptr<Writer>> fallback{nullptr};
};

State& GetState() {
  static State* state = new State();  // never destroyed: logging may run during exit
  return *state;
}

// Go's unicode.IsPrint for non-ASCII runes: letters, marks, numbers,
// punctuation and symbols.
bool IsPrintRune(char32_t r) {
  // Separators, controls, format characters, unassigned code points, surrogates and private use
  // all fall to false, which makes NeedsQuoting quote them and Quote escape them.
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsSpaceRune(char32_t r) {
  // 0x85 and 0xA0 are tested by number in addition to ICU's white-space property; any such rune
  // forces quoting.
  return r == 0x85 || r == 0xA0 || u_isUWhiteSpace(static_cast<UChar32>(r));
}

void AppendValue(std::string& out, const Value& v) {
  // Render sets always_quote for Bytes, so byte values are quoted even when they hold no space or
  // '='.
  bool always_quote = false;
  std::string text = v.Render(&always_quote);
  if (always_quote || NeedsQuoting(text)) {
    out += Quote(text);
  } else {
    out += text;
  }
}

void AppendKey(std::string& out, std::string_view key) {
  if (NeedsQuoting(key)) {
    out += Quote(key);
  } else {
    out += key;
  }
}

// The start of a line: "time=... level=... msg=...".
std::string LineStart(Level level, std::string_view msg) {
  std::string line;
  line.reserve(128);
  line += "time=";
  line += ::strova::Time::Now().FormatRFC3339(::strova::Time::Frac::kMilli);
  line += " level=";
  line += LevelString(level);
  line += " msg=";
  if (NeedsQuoting(msg)) {
    line += Quote(msg);
  } else {
    line += msg;
  }
  return line;
}

// Hands a line the writer could not take to the fallback writer; needs the
// formatter's lock.
void Fallback(State& state, LineFormatter& logger, Level level, std::string_view line,
              const ::strova::Error& err) {
  // A kErrLineDropped error means the writer's bound refused the line on purpose; any other error
  // means the write failed.
  const bool dropped = Is(err, kErrLineDropped);
  // A bound that drops lines on purpose holds back warnings: only errors
  // get past it.
  if (static_cast<int64_t>(level) < (dropped ? LevelError : LevelWarning)) return;
  std::shared_ptr<Writer> fallback = state.fallback.load();
  // A fallback that is the logger's own writer is not written to.
  if (!fallback || fallback == logger.writer) return;
  // The notice goes out once per run of failures; a dropped line neither starts a run nor ends
  // one, and Record clears the flag after the next successful write.
  if (!dropped && !logger.failing) {
    logger.failing = true;
    std::string notice = LineStart(LevelError, "Log lines cannot be written to the log");
    AppendPairs(notice, Args{"error", err});
    notice += '\n';
    (void)fallback->Write(notice);  // nowhere left to report a failure here
  }
  (void)fallback->Write(line);  // the same
}

}  // namespace

const ::strova::Error kErrLineDropped = ::strova::Error::New("log line dropped");

std::string LevelString(Level level) {
  int64_t l = level;
  // Example: level 2 gives "INFO" and -10 gives "TRACE"; levels between the named ones take the
  // name below them.
  if (l < LevelDebug) return "TRACE";
  if (l < LevelInfo) return "DEBUG";
  if (l < LevelWarning) return "INFO";
  if (l < LevelError) return "WARN";
  return "ERROR";
}

Result<Level> ParseLogLevel(std::string_view text) {
  std::string upper;
  upper.reserve(text.size());
  // Invalid bytes become kRuneError, so such text can never match a name; "warn" becomes "WARN",
  // while " info" with its space stays unknown.
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::DecodeRune(text.substr(i));
    utf8::AppendRune(upper, d.valid ? static_cast<char32_t>(u_toupper(static_cast<UChar32>(d.rune)))
                                    : utf8::kRuneError);
    i += d.size;
  }
  static const std::pair<const char*, Level> kNames[] = {
      {"TRACE", LevelTrace}, {"DEBUG", LevelDebug}, {"INFO", LevelInfo},
      {"WARN", LevelWarning}, {"ERROR", LevelError},
  };
  for (const auto& [name, level] : kNames) {
    if (upper == name) return level;
  }
  // Callers that ignore the error still get a usable level.
  return Result<Level>(LevelInfo, ::strova::Error::New("unknown log level: " + upper));
}

std::string Value::Render(bool* always_quote) const {
  *always_quote = false;
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::String:
      return str_;
    case Kind::Error:
      // An Error value whose error is empty renders "<nil>" rather than its text.
      return err_ ? str_ : "<nil>";
    case Kind::kBytes:
      *always_quote = true;
      return str_;
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kBool:
      return u_ ? "true" : "false";
    case Kind::kFloat:
      // A float keeps its 32-bit precision, so its shortest form is not padded with double digits.
      return FormatFloatG(f_, f32_ ? 32 : 64);
    case Kind::kDuration:
      return FormatDuration(std::chrono::nanoseconds(i_));
    case Kind::kTime:
      return time_.FormatRFC3339(::strova::Time::Frac::kMilli);
  }
  return {};
}

bool NeedsQuoting(std::string_view s) {
  // An empty text is quoted, so "k=" never ends with nothing.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Backslash alone does not force quoting, so a\b stays bare; control characters, DEL, space,
      // '=' and '"' do.
      if (b < 0x20 || b == 0x7F || b == ' ' || b == '=' || b == '"') return true;
      i++;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.valid || IsSpaceRune(d.rune) || !IsPrintRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      if (!d.valid) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        i += 1;
        continue;
      }
      if (IsPrintRune(d.rune)) {
        out.append(s.substr(i, d.size));
      } else if (d.rune < 0x10000) {
        out += StrFormat("\\u%04x", static_cast<unsigned>(d.rune));
      } else {
        out += StrFormat("\\U%08x", static_cast<unsigned>(d.rune));
      }
      i += d.size;
      continue;
    }
    i++;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
  return out;
}

void AppendPairs(std::string& out, const Args& args) {
  for (size_t i = 0; i < args.size();) {
    const Value& first = args[i];
    // A non-text key becomes " !BADKEY=<value>" and uses one element, so the next one is tried as
    // a key: Args{42, "k", "v"} gives " !BADKEY=42 k=v".
    if (!first.IsText()) {
      out += " !BADKEY=";
      AppendValue(out, first);
      i++;
      continue;
    }
    // A trailing text key with no value is shown as a bad key too.
    if (i + 1 >= args.size()) {
      out += " !BADKEY=";
      AppendValue(out, first);
      i++;
      continue;
    }
    const Value& value = args[i + 1];
    i += 2;
    // A pair of an empty key and a null value is skipped without output.
    if (first.Str().empty() && value.kind() == Value::Kind::kNull) continue;
    out += ' ';
    AppendKey(out, first.Str());
    out += '=';
    AppendValue(out, value);
  }
}

void SetLogLevel(Level level) { GetState().level.store(level); }

Level GetLogLevel() { return static_cast<Level>(GetState().level.load()); }

void SetLogWriter(std::shared_ptr<Writer> writer) {
  // Each writer gets a fresh formatter with its own mutex and failing flag; a record that already
  // loaded the old formatter finishes its write on it.
  GetState().logger.store(std::make_shared<LineFormatter>(std::move(writer)));
}

std::shared_ptr<Writer> GetLogWriter() { return GetState().logger.load()->writer; }

void SetFallbackWriter(std::shared_ptr<Writer> writer) { GetState().fallback.store(std::move(writer)); }

HookFunc GetHook() {
  std::shared_ptr<const HookFunc> hook = GetState().hook.load();
  return hook ? *hook : HookFunc();
}

void SetHook(HookFunc fn) {
  GetState().hook.store(std::make_shared<const HookFunc>(std::move(fn)));
}

bool Enabled(Level level) { return static_cast<int64_t>(level) >= GetState().level.load(); }

void Record(Level level, std::string_view msg, const Args& args) {
  State& state = GetState();
  // The filter runs before any formatting, so filtered records cost only this check.
  if (static_cast<int64_t>(level) < state.level.load()) return;
  // The shared_ptr keeps the formatter and its writer alive even if SetLogWriter replaces them
  // during the write.
  std::shared_ptr<LineFormatter> logger = state.logger.load();
  std::string line = LineStart(level, msg);
  AppendPairs(line, args);
  line += '\n';
  std::lock_guard<std::mutex> lock(logger->mu);
  ::strova::Error err = logger->writer->Write(line).err;
  if (!err) {
    // A successful write ends any run of failures, so the next failure is preceded by a new
    // notice.
    logger->failing = false;
    return;
  }
  Fallback(state, *logger, level, line, err);
}

void HookedRecord(Level level, std::string_view msg, const Args& args) {
  // The hook is called without the level check; Record applies the filter afterwards.
  std::shared_ptr<const HookFunc> hook = GetState().hook.load();
  if (hook && *hook) (*hook)(msg, args);
  Record(level, msg, args);
}

}  // namespace strova::log
