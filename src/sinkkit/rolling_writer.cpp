#include "sinkkit/rolling_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/text.h"
#include "platform/fs/private_files.h"

namespace strova::sinkkit {

namespace {

constexpr int kKeepDays = 5;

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

struct Entry {
  std::string name;
  bool is_dir;
};

Result<std::vector<Entry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::FromErrno(errno, "open " + dir + ": ");
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Error::FromErrno(err, "readdirent " + dir + ": ");
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

RollingWriterModifier WithChangeFileHook(ChangeFileHook hook) {
  return [hook = std::move(hook)](RollingWriter& w) { w.change_file_hook_ = hook; };
}

RollingWriterModifier WithClock(NowFunc now) {
  return [now = std::move(now)](RollingWriter& w) { w.now_ = now; };
}

RollingWriter::RollingWriter(std::string base_path)
    : base_path_(std::move(base_path)), now_([] { return Time::Now(); }) {}

RollingWriter::~RollingWriter() {
  if (fd_ >= 0) ::close(fd_);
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
  Time now = now_();
  if (fd_ < 0 || !SameLocalDate(now, current_date_)) {
    if (Error err = Rotate(now)) return Result<size_t>(0, err);
  }
  return WriteAll(fd_, p);
}

Error RollingWriter::Rotate(const Time& now) {
  if (fd_ >= 0) {
    ::close(fd_);  // a close error changes nothing for the next file
    fd_ = -1;
  }
  Time today = LocalMidnight(now);
  Civil c = today.ToCivil();
  std::string path =
      JoinPath(base_path_, StrFormat("log-%02d-%02d-%04d.log", c.day, c.month, c.year));
  // A link, a FIFO (which would block every log line) or another user's
  // file at the day's name is refused.
  auto [file, oerr] =
      platform::fs::OpenOwnedFile(path, O_WRONLY | O_APPEND | O_CREAT, ::geteuid());
  if (oerr) return Flatten(oerr, "failed to open log file: ");
  const int fd = file.release();

  // Losing every later line is worse than keeping an old file a day longer,
  // so a failed clean-up keeps the new file and waits for the next switch.
  Error cleanup_err = Cleanup(now);

  current_date_ = today;
  fd_ = fd;
  if (change_file_hook_) change_file_hook_(fd_);

  if (cleanup_err) {
    // Reported after the hook so that it lands wherever standard error now
    // points (the day's file when the hook redirects it there).
    FdWriter(STDERR_FILENO)
        .Write(Flatten(cleanup_err, "failed to clean up old log files: ").Text() + "\n");
  }
  return {};
}

Error RollingWriter::Cleanup(const Time& now) const {
  auto [entries, err] = ListDir(base_path_);
  if (err) return Flatten(err, "failed to read log directory: ");
  Time cutoff = now.Local().AddDate(0, 0, -kKeepDays);
  for (const Entry& e : entries) {
    if (e.is_dir) continue;
    std::string_view name = e.name;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot) != ".log") continue;
    if (name.starts_with("log-")) name.remove_prefix(4);
    name.remove_suffix(4);
    std::optional<Time> date = ParseDayMonthYear(name);
    if (!date || !(*date < cutoff)) continue;
    std::string path = JoinPath(base_path_, e.name);
    if (::unlink(path.c_str()) != 0) {
      return Flatten(Error::FromErrno(errno, "remove " + path + ": "),
                     "failed to remove old log file: ");
    }
  }
  return {};
}

}  // namespace strova::sinkkit
