// Time: an instant with nanosecond precision that can also hold Go's year-1
// zero time (Unix second -62135596800), which std::chrono::system_clock
// nanoseconds cannot. Each value is presented either in UTC or in the local
// zone (the process's TZ); comparisons look at the instant only.
//
// The default-constructed Time is the zero time, presented in UTC, like Go's
// time.Time{}. Times read from settings are presented in the local zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace strova {

// Unix seconds of 0001-01-01T00:00:00Z, the zero time.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// Broken-down calendar form of a Time in its zone.
struct Civil {
  int year = 1, month = 1, day = 1;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0;
  int32_t nanosecond = 0;
  int weekday = 0;                   // 0 = Sunday
  int offset = 0;                    // seconds east of UTC
};

class Time {
 public:
  enum class Frac { kNone, kMilli, kNano };

  Time() = default;  // the zero time, UTC

  static Time Now();
  // A Unix instant presented in the local zone; nsec may be out of range.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  // Builds a time from calendar fields in the local zone (utc=false) or in
  // UTC; fields out of range are normalised (month 13 = January next year).
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second,
                        int64_t nsec, bool utc);

  bool IsZero() const { return sec_ == kZeroTimeUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  bool IsUTC() const { return utc_; }

  Time UTC() const { Time t = *this; t.utc_ = true; return t; }
  Time Local() const { Time t = *this; t.utc_ = false; return t; }
  Time Add(std::chrono::nanoseconds d) const;
  // Add years, months and days on the calendar of the value's zone, keeping
  // the clock time (Go's AddDate).
  Time AddDate(int years, int months, int days) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  Time Truncate(std::chrono::nanoseconds d) const;

  Civil ToCivil() const;

  // RFC 3339: "2024-12-10T14:03:07+01:00", Z when the offset is zero.
  // Milli: exactly three fraction digits. Nano: up to nine, trailing zeros
  // (and the dot) dropped, like Go's RFC3339Nano.
  std::string FormatRFC3339(Frac frac = Frac::kNone) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec_ != b.sec_ ? a.sec_ < b.sec_ : a.nsec_ < b.nsec_;
  }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }
  friend bool operator<=(const Time& a, const Time& b) { return !(b < a); }
  friend bool operator>=(const Time& a, const Time& b) { return !(a < b); }
  friend bool operator!=(const Time& a, const Time& b) { return !(a == b); }

 private:
  int64_t sec_ = kZeroTimeUnix;
  int32_t nsec_ = 0;  // 0..999999999
  bool utc_ = true;
};

}  // namespace strova
