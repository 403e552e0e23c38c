// The weekly grid that backup schedules and throttling rules are computed on:
// whole seconds of the local wall clock of a given time, second 0 being
// Sunday 00:00 and 604800 the following Sunday 00:00.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/timeval.h"

namespace strova::timetable {

inline constexpr int64_t OneMinuteSeconds = 60;
inline constexpr int64_t OneHourSeconds = 3600;
inline constexpr int64_t OneDaySeconds = 86400;
inline constexpr int64_t OneWeekSeconds = 604800;

// A window in week seconds; End may pass 604800 when a Saturday window runs
// past midnight.
struct Interval {
  int64_t Start = 0;
  int64_t End = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// A daily window on some days of the week.
struct Timetable {
  int64_t Start = 0;  // seconds after midnight
  int64_t End = 0;    // seconds after midnight; below Start: runs into the next day
  // Day name ("sun" .. "sat") -> enabled; other names are ignored.
  std::map<std::string, bool> Days;

  // One interval per enabled day, in no particular order. The window's
  // bounds come from the service, so bounds that do not fit the 64-bit week
  // arithmetic give an error instead of a wrapped number.
  Result<std::vector<Interval>> GetIntervals() const;
};

// Seconds since the most recent Sunday 00:00 of t's own zone, from t's wall
// clock (fractions of a second dropped).
int64_t GetWeekRelativeTime(const Time& t);

// 00:00:00 on the Sunday of t's week, in t's zone.
Time GetWeekStartTime(const Time& t);

// 64-bit arithmetic that records an overflow instead of wrapping; results
// are meaningless once Overflowed() is true. The rules' numbers come from
// the service, so any of them may be out of range.
class CheckedMath {
 public:
  int64_t Add(int64_t a, int64_t b) {
    int64_t r;
    overflowed_ |= __builtin_add_overflow(a, b, &r);
    return r;
  }
  int64_t Sub(int64_t a, int64_t b) {
    int64_t r;
    overflowed_ |= __builtin_sub_overflow(a, b, &r);
    return r;
  }
  int64_t Mul(int64_t a, int64_t b) {
    int64_t r;
    overflowed_ |= __builtin_mul_overflow(a, b, &r);
    return r;
  }
  bool Overflowed() const { return overflowed_; }

 private:
  bool overflowed_ = false;
};

}  // namespace strova::timetable
