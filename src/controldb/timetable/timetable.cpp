/*
 * Turns a daily window on chosen weekdays into intervals on the weekly grid, and places a time on
 * that grid using its own wall clock.
 */
#include "controldb/timetable/timetable.h"

namespace strova::timetable {

namespace {
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
}  // namespace

Result<std::vector<Interval>> Timetable::GetIntervals() const {
  std::vector<Interval> out;
  for (int64_t day = 0; day < 7; day++) {
    auto it = Days.find(kDayNames[day]);
    if (it == Days.end() || !it->second) continue;
    CheckedMath m;
    int64_t base = m.Mul(day, OneDaySeconds);
    Interval iv{m.Add(base, Start), m.Add(base, End)};
    // A window whose end is below its start runs into the next day; e.g. Start 79200, End 21600 on
    // Friday (day 5) gives 511200 and 453600 + 86400 = 540000.
    if (End < Start) iv.End = m.Add(iv.End, OneDaySeconds);
    if (m.Overflowed()) return Error::New("time window out of range");
    out.push_back(iv);
  }
  return out;
}

int64_t GetWeekRelativeTime(const Time& t) {
  Civil c = t.ToCivil();
  return c.weekday * OneDaySeconds + c.hour * OneHourSeconds + c.minute * OneMinuteSeconds +
         c.second;
}

Time GetWeekStartTime(const Time& t) {
  Civil c = t.ToCivil();
  // The day can fall below 1 at a month start; the tests show FromCivil carrying it back, e.g.
  // 2024-10-01 gives 2024-09-29.
  return Time::FromCivil(c.year, c.month, c.day - c.weekday, 0, 0, 0, 0, t.IsUTC());
}

}  // namespace strova::timetable
