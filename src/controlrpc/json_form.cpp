#include "controlrpc/json_form.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <string>

#include "core/utf8.h"

namespace controlrpc {

using strova::sinkkit::JsonWriter;

namespace {

void WriteText(JsonWriter& w, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  w.Key(name);
  w.String(value);
}

void WriteList(JsonWriter& w, std::string_view name,
               const google::protobuf::RepeatedPtrField<std::string>& list) {
  if (list.empty()) return;
  w.Key(name);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteBool(JsonWriter& w, std::string_view name, bool value) {
  if (!value) return;
  w.Key(name);
  w.Bool(true);
}

void WriteInt(JsonWriter& w, std::string_view name, int64_t value) {
  if (value == 0) return;
  w.Key(name);
  w.Int(value);
}

}  // namespace

void WriteJson(JsonWriter& w, const BackupPolicy& policy) {
  w.BeginObject();
  WriteText(w, "schedule", policy.schedule());
  WriteList(w, "inclusions", policy.inclusions());
  WriteList(w, "exclusions", policy.exclusions());
  WriteBool(w, "include_system_state", policy.include_system_state());
  WriteText(w, "throttling", policy.throttling());
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgentInfo& info) {
  w.BeginObject();
  WriteText(w, "hostname", info.hostname());
  WriteText(w, "agent_version", info.agent_version());
  WriteText(w, "os_version", info.os_version());
  WriteText(w, "public_key", info.public_key());
  WriteBool(w, "has_customer_managed_key", info.has_customer_managed_key());
  WriteText(w, "address", info.address());
  WriteText(w, "timezone", info.timezone());
  WriteText(w, "volumes", info.volumes());
  WriteInt(w, "throttling_target", info.throttling_target());
  w.EndObject();
}

std::string PolicyToJson(const BackupPolicy& policy) {
  JsonWriter w;
  WriteJson(w, policy);
  return w.Take();
}

namespace {

enum class Field { kNone, Schedule, Inclusions, Exclusions, kIncludeSystemState, Throttling };

struct FieldName {
  std::string_view name;
  Field field;
};

constexpr std::array<FieldName, 5> kPolicyFields = {{
    {"schedule", Field::Schedule},
    {"inclusions", Field::Inclusions},
    {"exclusions", Field::Exclusions},
    {"include_system_state", Field::kIncludeSystemState},
    {"throttling", Field::Throttling},
}};

char32_t FoldAscii(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  // The only non-ASCII letters whose simple case folding reaches an ASCII
  // letter: LATIN SMALL LETTER LONG S and KELVIN SIGN.
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

// `name` is lower-case ASCII.
bool EqualFold(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    char32_t r;
    size_t n;
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      r = static_cast<unsigned char>(key[i]);
      n = 1;
    } else {
      auto d = strova::utf8::DecodeRune(key.substr(i));
      r = d.valid ? d.rune : strova::utf8::kRuneError;
      n = d.size;
    }
    if (FoldAscii(r) != static_cast<unsigned char>(name[j])) return false;
    i += n;
    j++;
  }
  return i == key.size() && j == name.size();
}

Field FieldFor(std::string_view key) {
  for (const auto& f : kPolicyFields) {
    if (key == f.name) return f.field;
  }
  for (const auto& f : kPolicyFields) {
    if (EqualFold(key, f.name)) return f.field;
  }
  return Field::kNone;
}

// Builds the policy from the parser's events in document order, so a later
// duplicate member overrides an earlier one whatever the letter case of
// either name. Any value of the wrong type stops the parse.
class PolicyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PolicyReader(BackupPolicy* out) : out_(out) {}

  const std::string& Problem() const { return problem_; }

  bool null() override {
    if (skip_ > 0) return true;
    switch (depth_) {
      case 0: return true;  // the text null: a policy with every field empty
      case 1:
        // null empties a list member and leaves any other member as it is.
        if (field_ == Field::Inclusions) out_->clear_inclusions();
        if (field_ == Field::Exclusions) out_->clear_exclusions();
        return true;
      default:
        list_->Add(std::string());  // a null list element reads as empty text
        return true;
    }
  }

  bool boolean(bool v) override {
    if (skip_ > 0 || (depth_ == 1 && field_ == Field::kNone)) return true;
    if (depth_ == 1 && field_ == Field::kIncludeSystemState) {
      out_->set_include_system_state(v);
      return true;
    }
    return WrongType("boolean");
  }

  bool number_integer(number_integer_t) override { return Number(); }
  bool number_unsigned(number_unsigned_t) override { return Number(); }
  bool number_float(number_float_t, const string_t&) override { return Number(); }

  bool string(string_t& v) override {
    if (skip_ > 0 || (depth_ == 1 && field_ == Field::kNone)) return true;
    if (depth_ == 1 && field_ == Field::Schedule) {
      out_->set_schedule(std::move(v));
      return true;
    }
    if (depth_ == 1 && field_ == Field::Throttling) {
      out_->set_throttling(std::move(v));
      return true;
    }
    if (depth_ == 2) {
      list_->Add(std::move(v));
      return true;
    }
    return WrongType("string");
  }

  bool binary(binary_t&) override { return WrongType("binary value"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0 && skip_ == 0) {
      depth_ = 1;
      return true;
    }
    return StartIgnoredOr("object");
  }

  bool key(string_t& k) override {
    if (skip_ == 0 && depth_ == 1) field_ = FieldFor(k);
    return true;
  }

  bool end_object() override { return End(); }

  bool start_array(std::size_t) override {
    if (skip_ == 0 && depth_ == 1 &&
        (field_ == Field::Inclusions || field_ == Field::Exclusions)) {
      list_ = field_ == Field::Inclusions ? out_->mutable_inclusions()
                                          : out_->mutable_exclusions();
      list_->Clear();  // a repeated member replaces the earlier list
      depth_ = 2;
      return true;
    }
    return StartIgnoredOr("array");
  }

  bool end_array() override { return End(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (problem_.empty()) problem_ = ex.what();
    return false;
  }

 private:
  bool Number() {
    if (skip_ > 0 || (depth_ == 1 && field_ == Field::kNone)) return true;
    return WrongType("number");
  }

  // A container is fine only inside, or as, the value of an ignored member.
  bool StartIgnoredOr(const char* what) {
    if (skip_ > 0 || (depth_ == 1 && field_ == Field::kNone)) {
      skip_++;
      return true;
    }
    return WrongType(what);
  }

  bool End() {
    if (skip_ > 0) {
      skip_--;
    } else {
      if (depth_ == 2) list_ = nullptr;
      depth_--;
    }
    return true;
  }

  bool WrongType(const char* what) {
    problem_ = std::string("cannot read a JSON ") + what + " into the policy";
    return false;
  }

  BackupPolicy* out_;
  std::string problem_;
  // 0 before the top-level value, 1 inside the policy object, 2 inside one
  // of its list members.
  int depth_ = 0;
  // Nesting depth inside the value of an ignored member.
  int skip_ = 0;
  // The field that the current member of the policy object fills.
  Field field_ = Field::kNone;
  google::protobuf::RepeatedPtrField<std::string>* list_ = nullptr;
};

}  // namespace

strova::Result<BackupPolicy> ParsePolicyJson(std::string_view text) {
  // The JSON grammar has no byte-order mark; the parser would skip one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return strova::Error::New("invalid character at the start of the policy JSON");
  }
  BackupPolicy policy;
  PolicyReader reader(&policy);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader);
  } catch (const std::exception& ex) {
    return strova::Error::New(std::string("failed to read policy JSON - ") + ex.what());
  }
  if (!ok) {
    return strova::Error::New(reader.Problem().empty() ? "failed to read policy JSON"
                                                       : reader.Problem());
  }
  return policy;
}

}  // namespace controlrpc
