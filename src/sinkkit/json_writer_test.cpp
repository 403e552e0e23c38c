/*
 * Checks exact escaping output and the comma placement of nested objects and arrays.
 */
#include "sinkkit/json_writer.h"

#include <gtest/gtest.h>

namespace strova::sinkkit {
namespace {

TEST(JsonWriterTest, Escaping) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t\x01\x1f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"ok\xff\xc3", "\"ok\\ufffd\\ufffd\""},
      {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},
  };
  // Each case is appended into a fresh string, so the quotes and escapes are compared exactly.
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, CompactStructure) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Int(-1);
  w.Key("list");
  w.BeginArray();
  w.Uint(1);
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("f");
  // At 32 bits, 0.5 must still print as 0.5.
  w.Float(0.5, 32);
  w.Key("b");
  w.Bool(false);
  w.EndObject();
  // Commas appear only between siblings, and the empty inner object stays {}.
  EXPECT_EQ(w.str(), R"({"a":-1,"list":[1,{}],"f":0.5,"b":false})");
}

}  // namespace
}  // namespace strova::sinkkit
