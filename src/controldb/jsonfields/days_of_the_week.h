// The weekday flags of a policy's schedule and throttling rules.
#pragma once

#include <map>
#include <string>

#include "controldb/jsonfields/json_reader.h"
#include "core/error.h"

namespace strova::jsonfields {

// JSON members "mon" .. "sun"; a missing member reads as false.
struct DaysOfTheWeek {
  bool Mon = false;
  bool Tue = false;
  bool Wed = false;
  bool Thu = false;
  bool Fri = false;
  bool Sat = false;
  bool Sun = false;

  // The flags under the day names of the week grid ("sun" .. "sat").
  std::map<std::string, bool> ByName() const;
};

// Reads an object value into `out` with the general reader's rules (see
// json_reader.h); `field` names the member in error messages.
Error DecodeDaysOfTheWeek(const JsonValue& v, std::string_view field, DaysOfTheWeek& out);

}  // namespace strova::jsonfields
