#include "tree/matcher/prefix_include_list.h"

#include <gtest/gtest.h>

namespace strova::matcher {
namespace {

TEST(PrefixIncludeListTest, MatchesPrefixesInBothDirections) {
  struct Case {
    std::vector<std::string> includes;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      // Below an include.
      {{"\\users\\bob"}, "\\USERS\\BOB\\Documents", true},
      {{"\\users\\bob"}, "\\users\\bob", true},
      // On the way to an include.
      {{"\\users\\bob"}, "\\Users", true},
      {{"\\users\\bob"}, "\\", true},
      // Text prefixes, not whole components.
      {{"\\users\\bob"}, "\\users\\bobby", true},
      {{"\\users\\bob"}, "\\us", true},
      // Neither.
      {{"\\users\\bob"}, "\\data", false},
      {{"\\users\\bob"}, "\\users\\ann", false},
      // Includes are lower-cased too.
      {{"\\Users\\BOB"}, "\\users\\bob\\x", true},
      {{"\\ÆNNE"}, "\\ænne\\été", true},
      // Any include of the list.
      {{"\\a", "\\data\\keep"}, "\\data\\keep\\f", true},
      {{"\\a", "\\data\\keep"}, "\\data", true},
      {{"\\a", "\\data\\keep"}, "\\b", false},
      // An empty list matches nothing.
      {{}, "\\", false},
      {{}, "\\data", false},
  };
  for (const Case& c : cases) {
    PrefixIncludeList list(c.includes);
    EXPECT_EQ(list.Match(c.path), c.want)
        << c.path << " against " << ::testing::PrintToString(c.includes);
  }
}

}  // namespace
}  // namespace strova::matcher
