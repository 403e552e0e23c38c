// Reading the policy's JSON fields with the rules of the general JSON reader
// that the control service's texts were written for:
//   - member names match a field without regard to letter case,
//   - unknown members are ignored,
//   - null leaves a field as it is (an optional field becomes absent),
//   - a later duplicate member wins (members are kept in document order),
//   - text after the value is an error,
//   - an integer field takes only a number written as a whole number that
//     fits in 64 bits (no fraction, no exponent).
//
// The reader keeps the members of the top-level object and of objects nested
// directly in it; deeper containers are checked for syntax and kept only as
// their kind, which is all the decoders need and keeps hostile nesting cheap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace strova::jsonfields {

struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, String, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // The number when it is a whole number that fits in 64 signed bits.
  std::optional<int64_t> integer;
  // A string's contents, or a number's literal text.
  std::string text;
  // An object's members in document order, duplicates included.
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Parses `text` as one JSON value. A syntax error gives the parser's message.
Result<JsonValue> ParseJson(std::string_view text);

// Parses `text` as the JSON object of a value of type `type_name` (used in
// messages). The literal null reads as an object without members; any other
// non-object is an error.
Result<std::vector<JsonMember>> ParseJsonObject(std::string_view text,
                                                std::string_view type_name);

// True when the member name `name` selects the field `field` (an ASCII
// name), letter case ignored with Unicode simple folding, so "ſ" (U+017F)
// matches s and the Kelvin sign (U+212A) matches k.
bool NameMatches(std::string_view name, std::string_view field);

// Field decoders: `field` names the field in error messages. A null value
// leaves `out` unchanged, except that an optional becomes absent.
Error DecodeString(const JsonValue& v, std::string_view field, std::string& out);
Error DecodeString(const JsonValue& v, std::string_view field, std::optional<std::string>& out);
Error DecodeInt64(const JsonValue& v, std::string_view field, int64_t& out);
Error DecodeInt64(const JsonValue& v, std::string_view field, std::optional<int64_t>& out);
Error DecodeBool(const JsonValue& v, std::string_view field, bool& out);

}  // namespace strova::jsonfields
