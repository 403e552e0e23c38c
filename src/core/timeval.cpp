/*
 * Implements Time as whole Unix seconds plus a nanosecond part kept in 0..999999999, with a flag
 * that chooses UTC or local presentation. Construction and Add normalise through one helper.
 * Calendar conversion goes through the C library, with timegm or mktime going in and gmtime_r or
 * localtime_r coming out, so the local zone is the process's TZ at each call. AddDate and
 * FormatRFC3339 both build on ToCivil.
 */
#include "core/timeval.h"

#include <time.h>

#include <cstdio>

namespace strova {

namespace {
constexpr int64_t kNanos = 1000000000;

// C++ division truncates toward zero, so a negative remainder is moved up one second: sec 0 with
// nsec -1 becomes sec -1 with nsec 999999999.
void Normalise(int64_t& sec, int64_t& nsec) {
  sec += nsec / kNanos;
  nsec %= kNanos;
  if (nsec < 0) {
    nsec += kNanos;
    sec -= 1;
  }
}
}  // namespace

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Normalise(sec, nsec);
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.utc_ = false;
  return t;
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second,
                     int64_t nsec, bool utc) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The value -1 lets mktime decide from the date whether summer time applies, so the wall-clock
  // fields are kept on either side of a change.
  tm.tm_isdst = -1;
  time_t s = utc ? timegm(&tm) : mktime(&tm);
  Time t = Unix(static_cast<int64_t>(s), nsec);
  t.utc_ = utc;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  // Seconds and remainder are added separately rather than scaling sec_ to nanoseconds: 10.9s plus
  // 200ms gives nsec 1100000000, which is normalised to 11s and 100000000.
  int64_t sec = sec_ + ns / kNanos;
  int64_t nsec = nsec_ + ns % kNanos;
  Normalise(sec, nsec);
  Time t = *this;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Saturate like Go when the difference does not fit.
  __int128 d = (static_cast<__int128>(sec_) - other.sec_) * kNanos + (nsec_ - other.nsec_);
  if (d > INT64_MAX) d = INT64_MAX;
  if (d < INT64_MIN) d = INT64_MIN;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  // Truncation is relative to the zero time, as in Go; for divisors of one
  // second that is the same as truncating the fraction.
  if (kNanos % d.count() == 0) {
    Time t = *this;
    t.nsec_ = static_cast<int32_t>(nsec_ - nsec_ % d.count());
    return t;
  }
  __int128 since = (static_cast<__int128>(sec_) - kZeroTimeUnix) * kNanos + nsec_;
  __int128 rem = since % d.count();
  return Add(std::chrono::nanoseconds(-static_cast<int64_t>(rem)));
}

Civil Time::ToCivil() const {
  time_t s = static_cast<time_t>(sec_);
  struct tm tm = {};
  if (utc_) {
    gmtime_r(&s, &tm);
  } else {
    localtime_r(&s, &tm);
  }
  Civil c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanosecond = nsec_;
  c.weekday = tm.tm_wday;
  c.offset = utc_ ? 0 : static_cast<int>(tm.tm_gmtoff);
  return c;
}

Time Time::AddDate(int years, int months, int days) const {
  // Out-of-range fields are left for FromCivil to normalise: April 2 minus 5 days is April -3,
  // which mktime turns into March 28 at the same clock time.
  Civil c = ToCivil();
  return FromCivil(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second,
                   nsec_, utc_);
}

std::string Time::FormatRFC3339(Frac frac) const {
  Civil c = ToCivil();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (frac == Frac::kMilli) {
    std::snprintf(buf, sizeof buf, ".%03d", c.nanosecond / 1000000);
    out += buf;
  } else if (frac == Frac::kNano && c.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", c.nanosecond);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (c.offset == 0) {
    out += 'Z';
  } else {
    int off = c.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Seconds become minutes before the split into hours and minutes: -12600 gives 210, written as
    // -03:30.
    off /= 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

}  // namespace strova
