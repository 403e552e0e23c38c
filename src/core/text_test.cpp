/*
 * Checks the Go-compatible formatting helpers against fixed expected strings, one table of value
 * and wanted text per function, and reports the input value on each mismatch.
 */
#include "core/text.h"

#include <limits>

#include <gtest/gtest.h>

namespace strova {
namespace {

using namespace std::chrono_literals;

// The cases sit on both sides of the exponent switch: 1e-5 has decimal exponent -5 and takes
// exponent form, while 0.0001 at -4 stays plain.
TEST(TextTest, FormatFloatG) {
  struct Case {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {1e6, 64, "1e+06"},      {123456, 64, "123456"},     {0.5, 64, "0.5"},
      {0, 64, "0"},            {-2.25, 64, "-2.25"},       {1e-5, 64, "1e-05"},
      {0.0001, 64, "0.0001"},  {1.5e300, 64, "1.5e+300"},  {0.1, 32, "0.1"},
      {123456789, 64, "1.23456789e+08"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.v, c.bits), c.want) << c.v;
}

// Unlike the G form, 1e6 is expected in plain decimal. 33.333332 at 32 bits keeps the digits
// needed to read back the same float.
TEST(TextTest, FormatFloatJSON) {
  struct Case {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {0.5, 32, "0.5"},  {0.1, 32, "0.1"},  {1e6, 64, "1000000"}, {1e21, 64, "1e+21"},
      {1e-7, 64, "1e-7"}, {0, 32, "0"},     {33.333332, 32, "33.333332"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatJSON(c.v, c.bits), c.want) << c.v;
}

// Below one second the largest unit is used (1500us as 1.5ms), while hours keep zero minutes and
// seconds (3h as 3h0m0s).
TEST(TextTest, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {90s, "1m30s"},        {500ms, "500ms"},
      {1500us, "1.5ms"},   {3h, "3h0m0s"},        {-2s, "-2s"},
      {1ns, "1ns"},        {1100ns, "1.1\xC2\xB5s"}, {3723s + 500ms, "1h2m3.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(TextTest, Helpers) {
  EXPECT_EQ(StrFormat("%s-%d", "a", 3), "a-3");
  EXPECT_EQ(HexEncode(std::string("\x01\xab", 2)), "01ab");
  EXPECT_TRUE(AsciiEqualFold("Backup_ID", "backup_id"));
  EXPECT_FALSE(AsciiEqualFold("backup_id", "backup_i"));
  EXPECT_FALSE(AsciiEqualFold("\xc3\x89", "\xc3\xa9"));  // É and é: ASCII letters only
}

}  // namespace
}  // namespace strova
