// The bandwidth rule of a policy: read from the policy's JSON text, checked,
// and asked for the transfer limit in force at a given moment. Windows use
// the week grid of controldb/timetable; both ends of a window are included.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controldb/jsonfields/days_of_the_week.h"
#include "core/result.h"
#include "core/timeval.h"

namespace strova::throttling {

// No limit.
inline constexpr int64_t Unlimited = INT64_MAX;

using Type = std::string;

// The valid types, compared exactly (letter case counts).
inline constexpr std::array<std::string_view, 4> Types = {"none", "always", "businessHours",
                                                          "custom"};

struct Throttling {
  throttling::Type Type;                                   // "type"
  std::optional<int64_t> Speed;                            // "speed", bytes per second
  std::optional<std::string> StartTime;                    // "startTime", e.g. "22:00"
  std::optional<std::string> EndTime;                      // "endTime"
  std::optional<jsonfields::DaysOfTheWeek> DaysOfTheWeek;  // "days"

  // The structural check: a known type and the members it requires present.
  Error SanityCheck() const;
  // The limit in bytes per second at `from`, or Unlimited; 0 with an error.
  Result<int64_t> GetThrottle(const Time& from) const;
};

// Decodes and checks a rule text; the check's error is returned unchanged.
Result<Throttling> FromString(std::string_view str);

// A whole hour "H:00" -> H, with the schedule's rules and texts.
Result<int64_t> hour(std::string_view s);

}  // namespace strova::throttling
