/*
 * Maps the weekday flags to and from JSON. ByName exposes them keyed by day name, and
 * DecodeDaysOfTheWeek fills them from a parsed object using the reader's name matching and bool
 * decoding.
 */
#include "controldb/jsonfields/days_of_the_week.h"

#include "core/text.h"

namespace strova::jsonfields {

std::map<std::string, bool> DaysOfTheWeek::ByName() const {
  // std::map iterates its keys alphabetically, not in week order.
  return {{"sun", Sun}, {"mon", Mon}, {"tue", Tue}, {"wed", Wed},
          {"thu", Thu}, {"fri", Fri}, {"sat", Sat}};
}

Error DecodeDaysOfTheWeek(const JsonValue& v, std::string_view field, DaysOfTheWeek& out) {
  if (v.kind == JsonValue::Kind::kNull) return {};
  if (v.kind != JsonValue::Kind::kObject) {
    return Error::New(StrFormat(
        "json: cannot unmarshal %s into field \"%.*s\" of type jsonfields::DaysOfTheWeek",
        v.kind == JsonValue::Kind::kArray    ? "array"
        : v.kind == JsonValue::Kind::String ? "string"
        : v.kind == JsonValue::Kind::kNumber ? "number"
                                            : "bool",
        static_cast<int>(field.size()), field.data()));
  }
  struct Flag {
    const char* name;
    bool DaysOfTheWeek::*member;
  };
  static constexpr Flag kFlags[] = {
      {"mon", &DaysOfTheWeek::Mon}, {"tue", &DaysOfTheWeek::Tue}, {"wed", &DaysOfTheWeek::Wed},
      {"thu", &DaysOfTheWeek::Thu}, {"fri", &DaysOfTheWeek::Fri}, {"sat", &DaysOfTheWeek::Sat},
      {"sun", &DaysOfTheWeek::Sun},
  };
  // Members that match no day are ignored. A later member for the same day overwrites an earlier
  // one, and a null value leaves the flag unchanged.
  for (const JsonMember& m : v.members) {
    for (const Flag& f : kFlags) {
      if (!NameMatches(m.name, f.name)) continue;
      // Errors name the day as spelled in kFlags, not as the member was written.
      if (Error err = DecodeBool(m.value, f.name, out.*f.member)) return err;
      break;
    }
  }
  return {};
}

}  // namespace strova::jsonfields
