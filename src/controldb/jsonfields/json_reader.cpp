/*
 * Parses JSON text into a shallow JsonValue tree and decodes its members into C++ fields.
 * ShallowBuilder receives nlohmann's SAX events and keeps only the members of objects at the top
 * two levels. Deeper objects and all array elements are dropped, so callers see scalars and nested
 * objects one level down. The Decode functions leave the target unchanged on null and fail with a
 * "cannot unmarshal" error on any other mismatch; NameMatches supplies the case-insensitive member
 * lookup.
 */
#include "controldb/jsonfields/json_reader.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/utf8.h"

namespace strova::jsonfields {

namespace {

using json = nlohmann::json;

// Objects opened at these depths keep their members (0 = the top level).
constexpr size_t kKeptObjectDepth = 2;

// Builds a JsonValue from parser events without recursion.
class ShallowBuilder : public nlohmann::json_sax<json> {
 public:
  bool null() override {
    Place(JsonValue{});
    return true;
  }
  bool boolean(bool b) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kBool;
    v.boolean = b;
    Place(std::move(v));
    return true;
  }
  bool number_integer(number_integer_t n) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kNumber;
    v.integer = static_cast<int64_t>(n);
    v.text = std::to_string(n);
    Place(std::move(v));
    return true;
  }
  bool number_unsigned(number_unsigned_t n) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kNumber;
    // Values above INT64_MAX keep only their text, so DecodeInt64 rejects them.
    if (n <= static_cast<number_unsigned_t>(INT64_MAX)) v.integer = static_cast<int64_t>(n);
    v.text = std::to_string(n);
    Place(std::move(v));
    return true;
  }
  // Floats carry only their raw text and no integer, so DecodeInt64 rejects even 1.0.
  bool number_float(number_float_t, const string_t& raw) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kNumber;
    v.text = raw;
    Place(std::move(v));
    return true;
  }
  bool string(string_t& s) override {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text = std::move(s);
    Place(std::move(v));
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kObject;
    JsonValue* placed = Place(std::move(v));
    // The depth is the number of containers already open. The root object (0) and objects directly
    // in it (1) keep their members; an object at depth 2 is placed but its members are dropped.
    open_.push_back(open_.size() < kKeptObjectDepth ? placed : nullptr);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kArray;
    Place(std::move(v));
    // Arrays never keep their elements, whatever their depth; the value records only that an array
    // was there.
    open_.push_back(nullptr);
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = StripPrefix(ex.what());
    // Returning false stops the parse, and sax_parse then returns false.
    return false;
  }

  JsonValue TakeRoot() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  static std::string StripPrefix(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  // Stores a value at the current position; returns where it lives when its
  // contents are kept, else nullptr.
  JsonValue* Place(JsonValue v) {
    // With no container open, the value is the document itself.
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue* parent = open_.back();
    // Inside a dropped container or an array, nothing is stored.
    if (parent == nullptr || parent->kind != JsonValue::Kind::kObject) return nullptr;
    parent->members.push_back(JsonMember{std::move(key_), std::move(v)});
    key_.clear();
    // The pointer stays valid while the child is open, because no sibling is appended to its
    // parent until the child closes.
    return &parent->members.back().value;
  }

  JsonValue root_;
  std::vector<JsonValue*> open_;  // one per open container; nullptr when dropped
  std::string key_;
  std::string error_;
};

const char* KindName(JsonValue::Kind k) {
  switch (k) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "bool";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::String:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  return "value";
}

Error TypeError(const JsonValue& v, std::string_view field, const char* type) {
  std::string what = KindName(v.kind);
  // Numbers carry their text into the message, as in "json: cannot unmarshal number 1.5 into field
  // "size" of type int64".
  if (v.kind == JsonValue::Kind::kNumber) what += " " + v.text;
  return Error::New(StrFormat("json: cannot unmarshal %s into field \"%.*s\" of type %s",
                              what.c_str(), static_cast<int>(field.size()), field.data(),
                              type));
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) {
  ShallowBuilder builder;
  bool ok = false;
  try {
    // With strict set, text after the first complete value is an error.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (!ok) {
    return Error::New(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  return builder.TakeRoot();
}

Result<std::vector<JsonMember>> ParseJsonObject(std::string_view text,
                                                std::string_view type_name) {
  auto [value, err] = ParseJson(text);
  if (err) return err;
  // The text null decodes as an object with no members.
  if (value.kind == JsonValue::Kind::kNull) return std::vector<JsonMember>{};
  if (value.kind != JsonValue::Kind::kObject) {
    return Error::New(StrFormat("json: cannot unmarshal %s into value of type %.*s",
                                KindName(value.kind), static_cast<int>(type_name.size()),
                                type_name.data()));
  }
  return std::move(value.members);
}

bool NameMatches(std::string_view name, std::string_view field) {
  size_t i = 0;
  for (char fc : field) {
    if (i >= name.size()) return false;
    // field is lowered in ASCII only, while each step consumes one UTF-8 rune of name.
    char lower = (fc >= 'A' && fc <= 'Z') ? static_cast<char>(fc - 'A' + 'a') : fc;
    utf8::Decoded d = utf8::DecodeRune(name.substr(i));
    i += d.size;
    char32_t r = d.valid ? d.rune : utf8::kRuneError;
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if (r == static_cast<char32_t>(static_cast<unsigned char>(lower))) continue;
    // These two runes fold to s and k under Unicode simple case folding, so "ſize" matches "size".
    if (r == 0x017F && lower == 's') continue;  // LATIN SMALL LETTER LONG S
    if (r == 0x212A && lower == 'k') continue;  // KELVIN SIGN
    return false;
  }
  // Every field character matched, but the name must be used up too, so "monday" does not match
  // "mon".
  return i == name.size();
}

Error DecodeString(const JsonValue& v, std::string_view field, std::string& out) {
  if (v.kind == JsonValue::Kind::kNull) return {};
  if (v.kind != JsonValue::Kind::String) return TypeError(v, field, "string");
  out = v.text;
  return {};
}

Error DecodeString(const JsonValue& v, std::string_view field, std::optional<std::string>& out) {
  // Unlike the plain overload, null clears the optional rather than leaving it as it was.
  if (v.kind == JsonValue::Kind::kNull) {
    out.reset();
    return {};
  }
  std::string s;
  if (Error err = DecodeString(v, field, s)) return err;
  out = std::move(s);
  return {};
}

Error DecodeInt64(const JsonValue& v, std::string_view field, int64_t& out) {
  if (v.kind == JsonValue::Kind::kNull) return {};
  // Needs the integer form, so fractions, exponents and values above INT64_MAX fail.
  if (v.kind != JsonValue::Kind::kNumber || !v.integer) return TypeError(v, field, "int64");
  out = *v.integer;
  return {};
}

Error DecodeInt64(const JsonValue& v, std::string_view field, std::optional<int64_t>& out) {
  if (v.kind == JsonValue::Kind::kNull) {
    out.reset();
    return {};
  }
  int64_t n = 0;
  if (Error err = DecodeInt64(v, field, n)) return err;
  out = n;
  return {};
}

Error DecodeBool(const JsonValue& v, std::string_view field, bool& out) {
  if (v.kind == JsonValue::Kind::kNull) return {};
  if (v.kind != JsonValue::Kind::kBool) return TypeError(v, field, "bool");
  out = v.boolean;
  return {};
}

}  // namespace strova::jsonfields
