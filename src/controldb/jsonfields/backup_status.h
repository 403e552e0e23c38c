// The backup history document: which backups finished, when, and whether
// any volume recorded an error.
//
//   {"backups":[{"id":"...","finished_at":"2024-12-10T14:03:07.1234567+01:00",
//                "status":"completed"}]}
//
// Times are RFC 3339 with the zone offset they were written with (Z for
// zero) and up to nine fractional digits, trailing zeros left out. Strings
// escape "<", ">" and "&" as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/timeval.h"

namespace strova::jsonfields {

struct Status {
  std::string BackupID;  // "id"
  Time FinishedAt;       // "finished_at"
  // The zone offset FinishedAt is written with, in seconds east of UTC.
  int32_t finished_at_offset = 0;
  std::string Status;  // "status": "completed" or "completed_with_errors"
};

struct Statuses {
  std::vector<Status> Data;  // "backups"
};

// The document, compact or indented by two spaces (no final line break). An
// empty history is an empty list, never null.
std::string EncodeStatuses(const Statuses& s, bool indent);

// Reads the document. Member names match in any letter case; other members
// are ignored; an absent or null "backups" is an empty history, and the text
// null is one too. Anything else that does not fit is an error.
Result<Statuses> DecodeStatuses(std::string_view json);

// RFC 3339 with `offset_seconds` as the zone, up to nine fractional digits.
std::string FormatTimeWithOffset(const Time& t, int32_t offset_seconds);
// The instant and the zone offset of an RFC 3339 text.
Result<std::pair<Time, int32_t>> ParseRFC3339(std::string_view text);

}  // namespace strova::jsonfields
