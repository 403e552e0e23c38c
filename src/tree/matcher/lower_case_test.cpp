#include "tree/matcher/lower_case.h"

#include <gtest/gtest.h>

namespace strova::matcher {
namespace {

TEST(LowerCaseTest, MapsEachCharacter) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"\\Users\\BOB\\Documents", "\\users\\bob\\documents"},
      {"\\ÆNNE\\ÉTÉ", "\\ænne\\été"},
      {"ΣΑΣ", "σασ"},     // no final-sigma context rule: one character to one
      {"\xC4\xB0", "i"},  // capital I with dot above
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // an invalid byte becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;

  std::vector<char32_t> runes;
  AppendLowerRunes("A\xC3\x89", runes);
  EXPECT_EQ(runes, (std::vector<char32_t>{U'a', U'\u00e9'}));
}

}  // namespace
}  // namespace strova::matcher
