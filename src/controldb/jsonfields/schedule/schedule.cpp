/*
 * Turns a schedule's JSON text into a checked Schedule and computes its next trigger. FromString
 * reads the members through the case-insensitive JSON reader, applies them in document order and
 * then runs SanityCheck. GetNext parses the interval and hours, builds a week timetable of daily
 * windows and a step, and shifts the trigger grid by SeedHash(seed) modulo the step. It then picks
 * the earliest trigger at or after the week-relative current second. Joined chains errors so the
 * innermost cause comes first and each caller's context follows on its own line.
 */
#include "controldb/jsonfields/schedule/schedule.h"

#include <algorithm>
#include <chrono>

#include "controldb/jsonfields/json_reader.h"
#include "controldb/timetable/timetable.h"
#include "core/text.h"

namespace strova::schedule {

namespace {

using timetable::CheckedMath;
using timetable::OneDaySeconds;
using timetable::OneHourSeconds;
using timetable::OneWeekSeconds;

// Keeps `cause` as the wrapped error and appends the context after a newline. For example,
// "parsing \"\": invalid syntax" joined with "failed to parse interval" gives those two texts on
// separate lines.
Error Joined(const Error& cause, std::string_view context) {
  return WrapText(cause, cause.Text() + "\n" + std::string(context));
}

std::map<std::string, bool> AllDays() {
  return {{"sun", true}, {"mon", true}, {"tue", true}, {"wed", true},
          {"thu", true}, {"fri", true}, {"sat", true}};
}

Error OutOfRange() { return Error::New("schedule values out of range"); }

// Members arrive in document order, so a later duplicate overwrites an earlier one. A name that
// matches no field is skipped with err left empty.
Error Decode(const std::vector<jsonfields::JsonMember>& members, Schedule& s) {
  using jsonfields::NameMatches;
  for (const auto& m : members) {
    Error err;
    if (NameMatches(m.name, "type")) {
      err = jsonfields::DecodeString(m.value, "type", s.Type);
    } else if (NameMatches(m.name, "interval")) {
      err = jsonfields::DecodeString(m.value, "interval", s.Interval);
    } else if (NameMatches(m.name, "startTime")) {
      err = jsonfields::DecodeString(m.value, "startTime", s.StartTime);
    } else if (NameMatches(m.name, "endTime")) {
      err = jsonfields::DecodeString(m.value, "endTime", s.EndTime);
    } else if (NameMatches(m.name, "days")) {
      // Null clears the days. Otherwise a fresh DaysOfTheWeek is decoded, so a duplicate "days"
      // replaces the earlier set rather than adding to it.
      if (m.value.kind == jsonfields::JsonValue::Kind::kNull) {
        s.DaysOfTheWeek.reset();
      } else {
        jsonfields::DaysOfTheWeek days;
        err = jsonfields::DecodeDaysOfTheWeek(m.value, "days", days);
        s.DaysOfTheWeek = days;
      }
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s) {
  std::string quoted = "\"" + std::string(s) + "\"";
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // A lone sign or empty text has no digits.
  if (i == s.size()) return Error::New("parsing " + quoted + ": invalid syntax");
  // Accumulate negatively so that the smallest value fits.
  int64_t n = 0;
  bool overflow = false;
  // After an overflow the remaining characters are still checked, so "99999999999999999999x"
  // reports invalid syntax rather than out of range.
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return Error::New("parsing " + quoted + ": invalid syntax");
    if (!overflow) {
      overflow = __builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, s[i] - '0', &n);
    }
  }
  // Only a positive result is negated here. For "9223372036854775808" the accumulated INT64_MIN
  // has no positive counterpart, so it is out of range.
  if (!overflow && !negative) overflow = __builtin_mul_overflow(n, -1, &n);
  if (overflow) return Error::New("parsing " + quoted + ": value out of range");
  return n;
}

uint32_t SeedHash(std::string_view seed) {
  uint32_t h = 2166136261u;
  for (unsigned char b : seed) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// Only the ":00" suffix is checked here, so the hour may be signed, zero-padded or past 23.
// "7:00:00" fails because ParseInt then sees "7:00".
Result<int64_t> hour(std::string_view s) {
  constexpr std::string_view kSuffix = ":00";
  if (s.size() < kSuffix.size() || s.substr(s.size() - kSuffix.size()) != kSuffix) {
    return Error::New("invalid input or not on-the-hour: " + std::string(s));
  }
  auto [h, err] = ParseInt(s.substr(0, s.size() - kSuffix.size()));
  if (err) return Joined(err, "failed to parse hour");
  return h;
}

// A reader or decode error and a failed check get different context lines, and SanityCheck runs
// only after decoding succeeded.
Result<Schedule> FromString(std::string_view str) {
  auto [members, err] = jsonfields::ParseJsonObject(str, "schedule::Schedule");
  Schedule s;
  if (!err) err = Decode(members, s);
  if (err) return Joined(err, "failed to unmarshall schedule");
  if (Error check = s.SanityCheck()) return Joined(check, "invalid schedule");
  return s;
}

// Only presence is checked here. The interval and hour texts are parsed later by GetNext, so a
// schedule can pass this check and still fail there.
Error Schedule::SanityCheck() const {
  if (std::find(Types.begin(), Types.end(), Type) == Types.end()) {
    return Error::New("invalid schedule type: " + Type);
  }
  if ((Type == "interval" || Type == "custom") && !Interval) {
    return Error::New("interval is required for type " + Type);
  }
  if (Type == "custom") {
    if (!StartTime) return Error::New("startTime is required for type " + Type);
    if (!EndTime) return Error::New("endTime is required for type " + Type);
    if (!DaysOfTheWeek) return Error::New("days is required for type " + Type);
  }
  return {};
}

// An absent Interval reads as empty and fails the format check. The number may carry a sign, so
// "+4h" gives 4 and "-2h" gives -2, which GetNext refuses.
Result<int64_t> Schedule::intervalHours() const {
  std::string_view s = Interval ? std::string_view(*Interval) : std::string_view();
  if (s.empty() || s.back() != 'h') return Error::New("unrecognized interval format");
  auto [n, err] = ParseInt(s.substr(0, s.size() - 1));
  if (err) return Joined(err, "failed to parse interval");
  return n;
}

Result<Time> Schedule::GetNext(const Time& from, std::string_view seed) const {
  timetable::Timetable table;
  int64_t step = 0;
  // Only positive whole hours make a step; the service may send anything.
  const Error err_no_step = Error::New("interval must be at least one hour");
  if (Type == "custom") {
    auto [n, err] = intervalHours();
    if (err) return Joined(err, "error parsing interval");
    auto [startHour, serr] = hour(StartTime ? *StartTime : "");
    if (serr) return Joined(serr, "error parsing start hour");
    auto [endHour, eerr] = hour(EndTime ? *EndTime : "");
    if (eerr) return Joined(eerr, "error parsing end hour");
    CheckedMath m;
    table.Start = m.Mul(startHour, OneHourSeconds);
    table.End = m.Mul(endHour, OneHourSeconds);
    // The window length wraps over midnight. 22:00 to 6:00 gives ((6-22)*3600 + 86400) % 86400 =
    // 28800, while equal hours, or 0:00 to 24:00, give 0 and are refused below.
    int64_t duration =
        m.Add(m.Mul(m.Sub(endHour, startHour), OneHourSeconds), OneDaySeconds) % OneDaySeconds;
    if (m.Overflowed()) return OutOfRange();
    table.Days = DaysOfTheWeek ? DaysOfTheWeek->ByName() : std::map<std::string, bool>{};
    if (duration < OneHourSeconds) return Error::New("schedule duration is less than an hour");
    if (n <= 0) return err_no_step;
    // min(n hours, duration) without forming n hours when it exceeds the day.
    step = n > duration / OneHourSeconds ? duration : n * OneHourSeconds;
  } else if (Type == "interval") {
    auto [n, err] = intervalHours();
    if (err) return Joined(err, "error parsing interval");
    if (n <= 0) return err_no_step;
    CheckedMath m;
    step = m.Mul(n, OneHourSeconds);
    if (m.Overflowed()) return OutOfRange();
    table = {0, OneDaySeconds, AllDays()};
  } else if (Type == "businessHours") {
    table = {8 * OneHourSeconds, 18 * OneHourSeconds,
             {{"mon", true}, {"tue", true}, {"wed", true}, {"thu", true}, {"fri", true},
              {"sat", false}, {"sun", false}}};
    step = 2 * OneHourSeconds;
  } else if (Type == "demoEveryMinute") {
    table = {0, OneDaySeconds, AllDays()};
    step = 60;
  } else if (Type == "demoEvery5Minutes") {
    table = {0, OneDaySeconds, AllDays()};
    step = 300;
  } else {
    return Error::New("invalid schedule type: " + Type);
  }

  // Every branch leaves step at 60 or more, so the modulo is defined and the offset lies in [0,
  // step). With seed "" and step 7200, the offset is 2166136261 % 7200 = 1861, which is 31 min 1 s
  // past each grid point.
  const int64_t offset = static_cast<int64_t>(SeedHash(seed)) % step;
  const int64_t now = timetable::GetWeekRelativeTime(from);
  auto [intervals, ierr] = table.GetIntervals();
  if (ierr) return OutOfRange();

  CheckedMath m;
  std::optional<int64_t> best;
  auto compete = [&best](int64_t candidate) {
    if (!best || candidate < *best) best = candidate;
  };
  // With the week counted from Sunday 00:00, Wednesday 12:34:56 gives now = 304496 and the
  // business-hours window 288000..324000. So diff = 16496, k = (16496 - 1861 + 7199) / 7200 = 3,
  // and next = 311461, which is Wednesday 14:31:01. The two later terms are the window's first
  // trigger later this week and its first trigger next week, so best can exceed a week.
  for (const auto& iv : intervals) {
    const int64_t diff = m.Add(m.Sub(now, iv.Start), OneWeekSeconds) % OneWeekSeconds;
    const int64_t cur = m.Add(iv.Start, diff);
    if (cur < iv.End) {
      // Because offset < step, the numerator is never negative, so this division is a ceiling that
      // gives k = 0 while now is before the first shifted point.
      const int64_t k = m.Add(m.Sub(diff, offset), step - 1) / step;
      const int64_t next = m.Add(m.Add(iv.Start, offset), m.Mul(k, step));
      if (next < iv.End) compete(m.Add(now, m.Sub(next, cur)));
    }
    if (now < iv.Start) compete(m.Add(iv.Start, offset));
    compete(m.Add(m.Add(iv.Start, offset), OneWeekSeconds));
    if (m.Overflowed()) return OutOfRange();
  }
  // This happens when the timetable yields no windows, for example custom days that are all false.
  if (!best) return Error::New("no next trigger found");
  // The seconds are elapsed time, added as a 64-bit nanosecond duration.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  if (*best > kMaxSeconds || *best < -kMaxSeconds) return OutOfRange();
  // Seconds are added as elapsed time from the week start, so across a daylight-saving change the
  // wall-clock trigger moves by the lost or gained hour.
  return timetable::GetWeekStartTime(from).Add(std::chrono::seconds(*best));
}

}  // namespace strova::schedule
