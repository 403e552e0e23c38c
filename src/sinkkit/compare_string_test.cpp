/*
 * Table test of CompareString's sign and magnitude, including empty texts, prefixes and bytes
 * above 0x7f.
 */
#include "sinkkit/compare_string.h"

#include <gtest/gtest.h>

namespace strova::sinkkit {
namespace {

TEST(CompareStringTest, Table) {
  struct Case {
    std::string_view lhs, rhs;
    int want;
  } cases[] = {
      {"abc", "abc", 0},
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"abc", "abcd", -4},
      {"abcd", "abc", 4},
      {"abc", "abd", -3},
      {"b", "a", 1},
      {"\xc3", "\x41", 1},
      {"x\x41", "x\xc3", -2},
  };
  // The 0xc3 cases show bytes compare unsigned: read as signed char, 0xc3 would order before 0x41.
  for (const auto& c : cases) EXPECT_EQ(CompareString(c.lhs, c.rhs), c.want) << c.lhs << " vs " << c.rhs;
}

}  // namespace
}  // namespace strova::sinkkit
