/*
 * Tests the JSON reader's rules from input text to decoded fields. It covers name matching with
 * Unicode simple folding, members kept in document order with duplicates, rejection of non-objects
 * and trailing text, and deep nesting kept only as a kind. It also covers the whole-number rules
 * of DecodeInt64, null leaving fields alone, and DecodeDaysOfTheWeek built on the same rules.
 */
#include "controldb/jsonfields/json_reader.h"

#include <gtest/gtest.h>

#include "controldb/jsonfields/days_of_the_week.h"

namespace strova::jsonfields {
namespace {

// Matching is of the whole name, so a prefix or an extension fails. A name holding a byte that is
// not valid UTF-8 must not match either.
TEST(JsonReaderTest, NameMatching) {
  struct Case {
    const char* name;
    const char* field;
    bool want;
  } cases[] = {
      {"startTime", "startTime", true},  {"STARTTIME", "startTime", true},
      {"starttime", "startTime", true},  {"startTim", "startTime", false},
      {"startTimes", "startTime", false}, {"\xc5\xbftartTime", "startTime", true},  // long s
      {"\xe2\x84\xaa", "k", true},       {"\xe2\x84\xaa", "s", false},            // Kelvin sign
      {"", "id", false},                 {"iD", "Id", true},
      {"i\xff", "Id", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameMatches(c.name, c.field), c.want) << c.name << " vs " << c.field;
  }
}

// Only the four top-level members are counted. The array under "x" stays one kArray value, while
// "days", an object nested directly in the top level, keeps both of its members.
TEST(JsonReaderTest, KeepsMembersInOrderWithDuplicates) {
  auto [members, err] =
      ParseJsonObject(R"({"type":"a","x":[1,{"y":2}],"TYPE":"b","days":{"mon":true,"MON":false}})",
                      "T");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "type");
  EXPECT_EQ(members[0].value.text, "a");
  EXPECT_EQ(members[1].value.kind, JsonValue::Kind::kArray);
  EXPECT_EQ(members[2].name, "TYPE");
  ASSERT_EQ(members[3].value.members.size(), 2u);

  DaysOfTheWeek days;
  ASSERT_FALSE(DecodeDaysOfTheWeek(members[3].value, "days", days));
  // Both "mon" and "MON" select Mon, and the later false replaces the earlier true.
  EXPECT_FALSE(days.Mon);  // the later duplicate wins
}

// "null" is accepted with no members. Empty text, any other non-object, a second value or a
// malformed member is an error, and an error returns no members.
TEST(JsonReaderTest, ObjectLevelErrors) {
  struct Case {
    const char* text;
    bool ok;
    size_t members;
  } cases[] = {
      {"null", true, 0},        {" {} ", true, 0},   {"{\"a\":1}", true, 1},
      {"", false, 0},           {"[]", false, 0},    {"\"x\"", false, 0},
      {"5", false, 0},          {"{} x", false, 0},  {"{}{}", false, 0},
      {"{\"a\":}", false, 0},   {"{\"a\" 1}", false, 0},
  };
  for (const auto& c : cases) {
    auto [members, err] = ParseJsonObject(c.text, "T");
    EXPECT_EQ(err.Ok(), c.ok) << c.text << ": " << err.Text();
    EXPECT_EQ(members.size(), c.members) << c.text;
  }
}

// 100000 nested brackets under one member must still parse and come back as a single kArray value.
TEST(JsonReaderTest, DeepNestingIsCheap) {
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto [members, err] = ParseJsonObject(deep, "T");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].value.kind, JsonValue::Kind::kArray);
}

// The bounds are exact: INT64_MAX and INT64_MIN pass and one past INT64_MAX fails. A fraction or
// an exponent fails even when the value is whole, and strings and booleans are refused rather than
// converted.
TEST(JsonReaderTest, IntegerFieldRules) {
  struct Case {
    const char* number;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"1048576", true, 1048576},
      {"-5", true, -5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    auto [v, perr] = ParseJson(c.number);
    ASSERT_FALSE(perr) << c.number;
    int64_t out = 0;
    Error err = DecodeInt64(v, "speed", out);
    EXPECT_EQ(err.Ok(), c.ok) << c.number << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.number;
    }
  }
}

// Each decoder returns no error on null and leaves its target as it was, except the optional
// string, which becomes absent.
TEST(JsonReaderTest, NullLeavesFieldsAlone) {
  auto [v, perr] = ParseJson("null");
  ASSERT_FALSE(perr);
  std::string s = "kept";
  std::optional<std::string> opt = "set";
  int64_t n = 7;
  bool b = true;
  EXPECT_FALSE(DecodeString(v, "f", s));
  EXPECT_FALSE(DecodeString(v, "f", opt));
  EXPECT_FALSE(DecodeInt64(v, "f", n));
  EXPECT_FALSE(DecodeBool(v, "f", b));
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE(opt.has_value());
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(b);
}

// Day keys match without regard to case, the unknown "holiday" is ignored and a null day stays
// false. ByName still lists all seven names, false ones included.
TEST(JsonReaderTest, DaysDecoding) {
  auto [v, perr] = ParseJson(R"({"Mon":true,"fri":true,"sun":null,"holiday":true,"SAT":true})");
  ASSERT_FALSE(perr);
  DaysOfTheWeek d;
  ASSERT_FALSE(DecodeDaysOfTheWeek(v, "days", d));
  EXPECT_TRUE(d.Mon && d.Fri && d.Sat);
  EXPECT_FALSE(d.Tue || d.Wed || d.Thu || d.Sun);
  auto names = d.ByName();
  EXPECT_EQ(names.size(), 7u);
  EXPECT_TRUE(names["mon"]);
  EXPECT_FALSE(names["sun"]);

  // A day given as a number or a string, or a days value that is not an object, is an error.
  for (const char* bad : {R"({"mon":1})", R"([])", R"("mon")", R"({"tue":"true"})"}) {
    auto [bv, e] = ParseJson(bad);
    ASSERT_FALSE(e);
    DaysOfTheWeek x;
    EXPECT_TRUE(DecodeDaysOfTheWeek(bv, "days", x)) << bad;
  }
}

}  // namespace
}  // namespace strova::jsonfields
