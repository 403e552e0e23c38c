// Local times for the tests of schedules, throttling rules and timetables,
// which run in a zone with daylight saving so that its edges are tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/timeval.h"

namespace strova::testsupport {

// Central European time: summer time from the last Sunday of March 02:00 to
// the last Sunday of October 03:00 (a TZ value).
inline constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

// y-mo-d h:mi:s and `ns` nanoseconds on the wall clock of the zone TZ names
// now.
Time Local(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0);

// Puts the process in the zone a TZ value names for as long as it lives, then
// back in the zone it was in, TZ set or unset. Guards nest: a later one
// restores the zone of the one before it.
class SetTZ {
 public:
  explicit SetTZ(const char* tz);
  ~SetTZ();
  SetTZ(const SetTZ&) = delete;
  SetTZ& operator=(const SetTZ&) = delete;

 private:
  std::optional<std::string> saved_;  // TZ before; none when it was unset
};

}  // namespace strova::testsupport
