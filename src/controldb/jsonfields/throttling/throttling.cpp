/*
 * Reads a bandwidth rule from JSON text and answers which transfer limit applies at a given
 * moment. FromString parses the object, Decode copies the recognized members into a Throttling,
 * and SanityCheck checks the type and the members that type needs. GetThrottle builds a weekly
 * timetable for the type and asks it for its intervals. It returns Speed when the moment's place
 * in the week falls inside one of them, and Unlimited otherwise. Hour texts are parsed only in
 * GetThrottle, not during the check.
 */
#include "controldb/jsonfields/throttling/throttling.h"

#include <algorithm>

#include "controldb/jsonfields/json_reader.h"
#include "controldb/jsonfields/schedule/schedule.h"
#include "controldb/timetable/timetable.h"

namespace strova::throttling {

namespace {

using timetable::CheckedMath;
using timetable::OneHourSeconds;
using timetable::OneWeekSeconds;

// Appends context as a new last line of cause's text, so chained errors read innermost first.
Error Joined(const Error& cause, std::string_view context) {
  return WrapText(cause, cause.Text() + "\n" + std::string(context));
}

Error OutOfRange() { return Error::New("throttling values out of range"); }

Error Decode(const std::vector<jsonfields::JsonMember>& members, Throttling& t) {
  using jsonfields::NameMatches;
  // Members with unknown names are skipped, and a later matching member overwrites an earlier one.
  for (const auto& m : members) {
    Error err;
    if (NameMatches(m.name, "type")) {
      err = jsonfields::DecodeString(m.value, "type", t.Type);
    } else if (NameMatches(m.name, "speed")) {
      err = jsonfields::DecodeInt64(m.value, "speed", t.Speed);
    } else if (NameMatches(m.name, "startTime")) {
      err = jsonfields::DecodeString(m.value, "startTime", t.StartTime);
    } else if (NameMatches(m.name, "endTime")) {
      err = jsonfields::DecodeString(m.value, "endTime", t.EndTime);
    } else if (NameMatches(m.name, "days")) {
      // An explicit null leaves the days absent.
      if (m.value.kind == jsonfields::JsonValue::Kind::kNull) {
        t.DaysOfTheWeek.reset();
      } else {
        jsonfields::DaysOfTheWeek days;
        err = jsonfields::DecodeDaysOfTheWeek(m.value, "days", days);
        t.DaysOfTheWeek = days;
      }
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

Result<int64_t> hour(std::string_view s) { return schedule::hour(s); }

Result<Throttling> FromString(std::string_view str) {
  auto [members, err] = jsonfields::ParseJsonObject(str, "throttling::Throttling");
  Throttling t;
  // Decode runs only on a parsed object. Both kinds of failure get the context line, while
  // SanityCheck's error is returned bare.
  if (!err) err = Decode(members, t);
  if (err) return Joined(err, "failed to unmarshall throttling");
  if (Error check = t.SanityCheck()) return check;
  return t;
}

Error Throttling::SanityCheck() const {
  if (std::find(Types.begin(), Types.end(), Type) == Types.end()) {
    return Error::New("invalid throttling type: " + Type);
  }
  if (Type != "none" && !Speed) return Error::New("speed is required for type " + Type);
  if (Type == "custom") {
    if (!StartTime) return Error::New("startTime is required for type " + Type);
    if (!EndTime) return Error::New("endTime is required for type " + Type);
    if (!DaysOfTheWeek) return Error::New("daysOfTheWeek is required for type " + Type);
  }
  return {};
}

Result<int64_t> Throttling::GetThrottle(const Time& from) const {
  // 'none' ignores Speed, and 'always' returns Speed as given, even 0 or negative.
  if (Type == "none") return Unlimited;
  const int64_t speed = Speed.value_or(0);
  if (Type == "always") return speed;

  timetable::Timetable table;
  if (Type == "businessHours") {
    table = {8 * OneHourSeconds, 18 * OneHourSeconds,
             {{"mon", true}, {"tue", true}, {"wed", true}, {"thu", true}, {"fri", true},
              {"sat", false}, {"sun", false}}};
  } else if (Type == "custom") {
    auto [startHour, serr] = hour(StartTime ? *StartTime : "");
    if (serr) return Result<int64_t>(0, Joined(serr, "error parsing start hour"));
    auto [endHour, eerr] = hour(EndTime ? *EndTime : "");
    if (eerr) return Result<int64_t>(0, Joined(eerr, "error parsing end hour"));
    // Overflowed() is asked once, after both products and before the table is used.
    CheckedMath m;
    table.Start = m.Mul(startHour, OneHourSeconds);
    table.End = m.Mul(endHour, OneHourSeconds);
    if (m.Overflowed()) return Result<int64_t>(0, OutOfRange());
    table.Days = DaysOfTheWeek ? DaysOfTheWeek->ByName() : std::map<std::string, bool>{};
  } else {
    return Result<int64_t>(0, Error::New("invalid throttling type: " + Type));
  }

  const int64_t now = timetable::GetWeekRelativeTime(from);
  auto [intervals, ierr] = table.GetIntervals();
  // The timetable's own error text is dropped here.
  if (ierr) return Result<int64_t>(0, OutOfRange());
  for (const auto& iv : intervals) {
    CheckedMath m;
    // diff is how far now lies past iv.Start, taken modulo a week, so a window that runs past the
    // week's end still matches early times of the next week. With Start = OneWeekSeconds − 7200
    // and now = 3600, diff = 10800 and cur = Start + 10800.
    const int64_t diff = m.Add(m.Sub(now, iv.Start), OneWeekSeconds) % OneWeekSeconds;
    const int64_t cur = m.Add(iv.Start, diff);
    if (m.Overflowed()) return Result<int64_t>(0, OutOfRange());
    if (iv.Start <= cur && cur <= iv.End) return speed;
  }
  return Unlimited;
}

}  // namespace strova::throttling
