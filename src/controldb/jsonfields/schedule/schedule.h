// The backup schedule of a policy: read from the policy's JSON text, checked,
// and turned into the next moment a backup is due. Triggers lie on a grid of
// a fixed step inside daily windows of the week grid (controldb/timetable),
// shifted by an offset derived from a seed text so that agents with different
// identifiers spread their backups over the step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controldb/jsonfields/days_of_the_week.h"
#include "core/result.h"
#include "core/timeval.h"

namespace strova::schedule {

using Type = std::string;

// The valid types, compared exactly (letter case counts).
inline constexpr std::array<std::string_view, 5> Types = {
    "demoEveryMinute", "demoEvery5Minutes", "interval", "businessHours", "custom"};

struct Schedule {
  schedule::Type Type;                                // "type"
  std::optional<std::string> Interval;                // "interval", e.g. "4h"
  std::optional<std::string> StartTime;               // "startTime", e.g. "22:00"
  std::optional<std::string> EndTime;                 // "endTime"
  std::optional<jsonfields::DaysOfTheWeek> DaysOfTheWeek;  // "days"

  // The structural check: a known type and the members it requires present.
  Error SanityCheck() const;
  // N of an interval "Nh".
  Result<int64_t> intervalHours() const;
  // The first trigger at or after `from`, in from's zone. Texts are joined
  // as "<cause>\n<context>".
  Result<Time> GetNext(const Time& from, std::string_view seed) const;
};

// Decodes and checks a schedule text.
Result<Schedule> FromString(std::string_view str);

// A whole hour "H:00" -> H (no range check: "25:00" gives 25).
Result<int64_t> hour(std::string_view s);

// A signed decimal 64-bit integer: optional sign, digits, nothing else.
Result<int64_t> ParseInt(std::string_view s);

// The 32-bit FNV-1a hash of the seed's bytes.
uint32_t SeedHash(std::string_view seed);

}  // namespace strova::schedule
