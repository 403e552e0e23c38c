// A compact JSON writer with the escaping the agent's peers reproduce when
// they hash or read what the agent writes: no blanks; '"' and '\\' escaped;
// \b \f \n \r \t; other control bytes as \u00xx; '<' '>' '&' as \u003c
// \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; each byte that is not
// part of valid UTF-8 as \ufffd.
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Key("id"); w.String(id);
//   w.Key("size"); w.Int(n);
//   w.EndObject();
//   std::string json = w.Take();
//
// Commas are inserted automatically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace strova::sinkkit {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool b);
  // Go's encoding/json float form for the given bit size (32 or 64).
  void Float(double v, int bits = 64);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // Per open container: true once it holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal (with quotes) using the rules above.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace strova::sinkkit
