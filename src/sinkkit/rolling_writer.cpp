#include "sinkkit/rolling_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "core/text.h"
#include "platform/fs/find_data.h"
#include "log/log.h"
#include "platform/fs/private_files.h"
#include "platform/fs/restore_target.h"
#include "platform/fs/whole_file.h"

namespace strova::sinkkit {

namespace {

constexpr int kKeepDays = 5;

const Error& ErrLogClosed() {
  static const Error kE = Error::New("log file is closed");
  return kE;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Time LocalMidnight(const Time& t) {
  Civil c = t.Local().ToCivil();
  return Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, /*utc=*/false);
}

bool SameLocalDate(const Time& a, const Time& b) {
  Civil x = a.Local().ToCivil();
  Civil y = b.Local().ToCivil();
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Reads "DD-MM-YYYY" (two-digit day and month, four-digit year, nothing
// else) as midnight UTC of that date; impossible dates do not read.
std::optional<Time> ParseDayMonthYear(std::string_view s) {
  if (s.size() != 10 || s[2] != '-' || s[5] != '-') return std::nullopt;
  for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
    if (!Digit(s[i])) return std::nullopt;
  }
  int day = (s[0] - '0') * 10 + (s[1] - '0');
  int month = (s[3] - '0') * 10 + (s[4] - '0');
  int year = (s[6] - '0') * 1000 + (s[7] - '0') * 100 + (s[8] - '0') * 10 + (s[9] - '0');
  if (month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > DaysIn(month, year)) return std::nullopt;
  return Time::Unix(DaysFromCivil(year, month, day) * 86400).UTC();
}

// The names in the log folder, in name order.
Result<std::vector<std::string>> ListNames(const std::string& dir) {
  auto [fd, err] = platform::fs::Open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (err) return err;
  std::vector<std::string> out;
  if (Error lerr = platform::fs::ForEachDirectoryEntry(
          fd.Get(), dir, [&out](std::string_view name) { out.emplace_back(name); })) {
    return lerr;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

RollingWriterModifier WithChangeFileHook(ChangeFileHook hook) {
  return [hook = std::move(hook)](RollingWriter& w) { w.change_file_hook_ = hook; };
}

RollingWriterModifier WithClock(NowFunc now) {
  return [now = std::move(now)](RollingWriter& w) { w.now_ = now; };
}

RollingWriterModifier WithSteadyClock(SteadyNowFunc now) {
  return [now = std::move(now)](RollingWriter& w) { w.steady_now_ = now; };
}

RollingWriterModifier WithSizeLimit(uint64_t bytes) {
  return [bytes](RollingWriter& w) { w.limit_ = std::max(bytes, kLogNoticeRoom); };
}

RollingWriter::RollingWriter(std::string base_path)
    : base_path_(std::move(base_path)),
      now_([] { return Time::Now(); }),
      steady_now_([] { return std::chrono::steady_clock::now(); }) {}

RollingWriter::~RollingWriter() { Close(); }

void RollingWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (fd_.Valid() && dropped_ > 0) {
    WriteNotice(now_(), "Log lines were dropped: the day's log file reached its size limit", dropped_);
  }
  fd_ = platform::fs::UniqueFd();
}

void RollingWriter::WriteNotice(const Time& now, std::string_view msg, int64_t dropped) {
  std::string line = "time=" + now.FormatRFC3339(Time::Frac::kMilli) + " level=WARN msg=" + log::Quote(msg);
  log::Args args{"file", file_name_, "limit", limit_};
  if (dropped > 0) {
    args.emplace_back("dropped");
    args.emplace_back(dropped);
  }
  log::AppendPairs(line, args);
  line += '\n';
  auto [n, err] = WriteAll(fd_.Get(), line);
  size_ += n;
}

Result<std::shared_ptr<RollingWriter>> CreateRollingWriter(
    std::string base_path, const std::vector<RollingWriterModifier>& modifiers) {
  std::shared_ptr<RollingWriter> w(new RollingWriter(std::move(base_path)));
  for (const auto& modify : modifiers) modify(*w);
  std::lock_guard<std::mutex> lock(w->mu_);
  if (Error err = w->Rotate(w->now_())) return err;
  return w;
}

Result<size_t> RollingWriter::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Result<size_t>(0, ErrLogClosed());
  Time now = now_();
  if (!fd_.Valid() || !SameLocalDate(now, current_date_)) {
    if (Error err = Rotate(now)) return Result<size_t>(0, err);
  }
  // Once the notice is written, nothing follows it in the day's file, not
  // even a line that would still fit: the notice says so, and the count
  // covers every line it left out.
  if (dropped_ > 0 || size_ + p.size() > limit_ - kLogNoticeRoom) {
    if (dropped_++ == 0) {
      WriteNotice(now, "Log lines are dropped until the next day: the day's log file reached its size limit", 0);
    }
    return Result<size_t>(0, log::kErrLineDropped);
  }
  auto [n, err] = WriteAll(fd_.Get(), p);
  size_ += n;
  if (err) return Result<size_t>(n, Flatten(err, "failed to write log file " + JoinPath(base_path_, file_name_) + ": "));
  return n;
}

Error RollingWriter::Rotate(const Time& now) {
  // A close error changes nothing for the next file.
  fd_ = platform::fs::UniqueFd();
  Time today = LocalMidnight(now);
  Civil c = today.ToCivil();
  std::string name = StrFormat("log-%02d-%02d-%04d.log", c.day, c.month, c.year);
  std::string path = JoinPath(base_path_, name);
  // A link, a FIFO (which would block every log line) or another user's
  // file at the day's name is refused.
  auto [file, oerr] =
      platform::fs::OpenOwnedFile(path, O_WRONLY | O_APPEND | O_CREAT, platform::fs::EffectiveUser());
  if (oerr) return Flatten(oerr, "failed to open log file: ");

  // Losing every later line is worse than keeping an old file a day longer,
  // so a failed clean-up keeps the new file and waits for the next switch.
  Error cleanup_err = Cleanup(now, name);

  // A file continued from an earlier run counts with what it holds.
  auto [size, serr] = platform::fs::FileSizeOf(file.Get(), path);
  const int64_t dropped_before = dropped_;
  const std::string dropped_from = std::move(file_name_);
  current_date_ = today;
  fd_ = std::move(file);
  size_ = serr ? 0 : size;
  dropped_ = 0;
  file_name_ = std::move(name);
  if (change_file_hook_) change_file_hook_(fd_.Get());
  if (dropped_before > 0) {
    // Said in the new file: the old one had no room left.
    std::string saved = std::move(file_name_);
    file_name_ = dropped_from;
    WriteNotice(now, "Log lines were dropped: the day's log file reached its size limit", dropped_before);
    file_name_ = std::move(saved);
  }

  if (cleanup_err) {
    // Reported after the hook so that it lands wherever standard error now
    // points (the day's file when the hook redirects it there); nothing is
    // left to tell when that write fails.
    (void)FdWriter(STDERR_FILENO)
        .Write(Flatten(cleanup_err, "failed to clean up old log files: ").Text() + "\n");
  }
  return {};
}

// No clock can be trusted to say which days the agent wrote, so the dates
// alone never delete the newest files.
// - A wall clock set ahead while the writer runs would make every file look
//   old, today's too; so a file goes only when it is as old by the steady
//   clock, counted from when this writer first found it. Found files are
//   remembered by name; those gone from the folder are forgotten at the next
//   whole listing.
// - A clock that was wrong at start (the files found then look old) or
//   earlier (a file dated ahead) is not told by the steady clock; so today's
//   file and the newest of the files named as this writer names them are
//   kept whatever their dates say: the four before today's when the newest
//   of them is yesterday's, as day follows day when the clock is right, and
//   five otherwise (a pause or a step: today's file may then be a day the
//   clock invented, the files before it the last five days written).
Error RollingWriter::Cleanup(const Time& now, std::string_view todays_name) {
  auto [names, err] = ListNames(base_path_);
  if (err) return Flatten(err, "failed to read log directory: ");
  struct Dated {
    std::string name;
    Time date;
  };
  std::vector<Dated> dated;
  for (const std::string& full : names) {
    std::string_view name = full;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot) != ".log") continue;
    if (name.starts_with("log-")) name.remove_prefix(4);
    name.remove_suffix(4);
    if (std::optional<Time> date = ParseDayMonthYear(name)) dated.push_back({full, *date});
  }

  // The writer's own files before today's, newest first.
  std::vector<const Dated*> own;
  for (const Dated& d : dated) {
    if (d.name.starts_with("log-") && d.name != todays_name) own.push_back(&d);
  }
  std::sort(own.begin(), own.end(), [](const Dated* a, const Dated* b) { return b->date < a->date; });
  const Civil today = now.Local().ToCivil();
  const Time yesterday = Time::Unix((DaysFromCivil(today.year, today.month, today.day) - 1) * 86400);
  const bool day_after_day = !own.empty() && own.front()->date.Unix() == yesterday.Unix();
  const size_t keep_before_today = static_cast<size_t>(day_after_day ? kKeepDays - 1 : kKeepDays);
  std::set<std::string_view> kept_whatever_dated = {todays_name};
  for (size_t i = 0; i < own.size() && i < keep_before_today; ++i) kept_whatever_dated.insert(own[i]->name);

  Time cutoff = now.Local().AddDate(0, 0, -kKeepDays);
  const auto steady = steady_now_();
  std::map<std::string, Found> found;
  for (const Dated& d : dated) {
    auto known = found_.find(d.name);
    const Found first = known != found_.end() ? known->second : Found{now, steady};
    // A file dated after the moment it was found is taken as found on its
    // date: the clock was behind then, and the file's age starts at zero.
    const Time now_by_steady = std::max(first.wall, d.date).Add(steady - first.steady);
    const Time steady_cutoff = now_by_steady.Local().AddDate(0, 0, -kKeepDays);
    if (kept_whatever_dated.contains(d.name) || !(d.date < cutoff) || !(d.date < steady_cutoff)) {
      found.emplace(d.name, first);
      continue;
    }
    std::string path = JoinPath(base_path_, d.name);
    if (Error rerr = platform::fs::RemoveFile(path)) {
      // A folder with a log file's name stays.
      if (SysErrnoOf(rerr) == EISDIR) continue;
      // What was not looked at this time keeps when it was found.
      found.emplace(d.name, first);
      found.merge(found_);
      found_ = std::move(found);
      return Flatten(rerr, "failed to remove old log file: ");
    }
  }
  found_ = std::move(found);
  return {};
}

}  // namespace strova::sinkkit
