/*
 * Checks PathFilter::IsPathIncluded against a table of cases, each pairing a filter with a path
 * and the decision it should give. The helpers build the optional include matcher (a prefix list)
 * and the optional exclude matcher (a pattern trie) from plain string lists. VolumeDefaults adapts
 * the built-in exclusion list before the trie gets it. The cases cover inclusion both below and
 * leading to an include, the root path, exclusion beating inclusion, both wildcards, and the
 * built-in list.
 */
#include "tree/path_filter.h"

#include <gtest/gtest.h>

#include "tree/default_exclusions.h"
#include "tree/matcher/pattern_trie.h"
#include "tree/matcher/prefix_include_list.h"

namespace strova::tree {
namespace {

// The include side takes its list by value and moves it into the matcher, so each literal list
// below is consumed here.
std::shared_ptr<const matcher::Matcher> Includes(std::vector<std::string> list) {
  return std::make_shared<matcher::PrefixIncludeList>(std::move(list));
}
std::shared_ptr<const matcher::Matcher> Excludes(const std::vector<std::string>& list) {
  // Patterns are compiled once into a trie that the filter shares through the pointer.
  return std::make_shared<matcher::PatternTrie>(matcher::NewPatternTrie(list));
}

// The built-in exclusions as a backup hands them to the trie: volume-relative,
// without the leading "*".
std::vector<std::string> VolumeDefaults() {
  std::vector<std::string> out;
  for (const std::string& p : BuiltInVolumeExclusions()) {
    // Only one leading character is dropped, and only when it is a star; entries without one pass
    // through unchanged.
    out.push_back(p.starts_with('*') ? p.substr(1) : p);
  }
  return out;
}

TEST(PathFilterTest, Decisions) {
  // Each case carries a name so that a failing expectation reports which decision went wrong.
  struct Case {
    const char* name;
    PathFilter filter;
    std::string path;
    bool want;
  };
  // A null matcher means that side is not checked at all: here nothing is excluded.
  const PathFilter bob{Includes({"\\users\\bob"}), nullptr};
  const PathFilter bob_without_cache{Includes({"\\users\\bob"}), Excludes({"\\users\\bob\\cache"})};
  const PathFilter nothing_here{Includes({}), nullptr};
  const PathFilter temp{nullptr, Excludes({"\\users\\*\\appdata\\local\\temp", "\\data"})};
  // The question mark also matches a separator: "\\a\\C" is excluded because '?' takes the middle
  // backslash.
  const PathFilter one{nullptr, Excludes({"\\a?c"})};
  const PathFilter defaults{nullptr, Excludes(VolumeDefaults())};
  // "\\" is a prefix of every path and "*" matches every path, so every path except the root is
  // excluded.
  const PathFilter everything_excluded{Includes({"\\"}), Excludes({"*"})};
  const Case cases[] = {
      {"no matchers", PathFilter{}, "\\anything", true},
      // Includes in both directions, as text prefixes, without regard to case.
      {"leads to include", bob, "\\Users", true},
      {"below include", bob, "\\USERS\\BOB\\Documents", true},
      {"text prefix", bob, "\\users\\bobby", true},
      {"outside include", bob, "\\data", false},
      {"beside include", bob, "\\users\\ann", false},
      // The root stays whatever the matchers say.
      {"root with empty include list", nothing_here, "\\", true},
      {"root when all is excluded", everything_excluded, "\\", true},
      {"empty include list", nothing_here, "\\users", false},
      // Exclusion wins over inclusion.
      {"excluded below include", bob_without_cache, "\\users\\bob\\Cache", false},
      {"included beside exclusion", bob_without_cache, "\\users\\bob\\cached", true},
      {"exclusion only", everything_excluded, "\\x", false},
      // Stars cross folders; patterns match whole paths.
      {"temp", temp, "\\Users\\Ann\\AppData\\Local\\Temp", false},
      {"temp deeper star", temp, "\\users\\a\\b\\appdata\\local\\temp", false},
      {"inside temp", temp, "\\users\\ann\\appdata\\local\\temp\\x", true},
      {"data", temp, "\\DATA", false},
      {"nested data", temp, "\\foo\\data", true},
      // A question mark takes exactly one character.
      {"one character", one, "\\a\\C", false},
      {"no character", one, "\\ac", true},
      {"two characters", one, "\\abbc", true},
      // The built-in list.
      {"tree database", defaults, "\\.strova\\tracking.sqlite", false},
      {"tree database log", defaults, "\\.Strova\\Tracking.sqlite-WAL", false},
      {"tree database shm", defaults, "\\.strova\\tracking.sqlite-shm", false},
      {"agent folder", defaults, "\\.strova", true},
      {"other agent file", defaults, "\\.strova\\tracking.sqlite-journal", true},
      {"page file", defaults, "\\pagefile.sys", false},
      {"page file elsewhere", defaults, "\\backup\\pagefile.sys", true},
      {"chrome cache", defaults,
       "\\Users\\Ann\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Code Cache", false},
      {"edge cache", defaults,
       "\\Users\\Ann\\AppData\\Local\\Microsoft\\Edge\\User Data\\Default\\Shared Proto Resources",
       false},
      {"office cache", defaults,
       "\\Users\\Ann\\AppData\\Local\\Microsoft\\Office\\16.0\\OfficeFileCache", false},
      {"search index", defaults,
       "\\Users\\Ann\\AppData\\Local\\Packages\\Microsoft.Windows.Search_cw5n1h2txyewy", false},
      {"thumbnail cache", defaults,
       "\\Users\\Ann\\AppData\\Local\\Microsoft\\Windows\\Explorer\\thumbcache_256.db", false},
      {"defender cache", defaults,
       "\\ProgramData\\Microsoft\\Windows Defender\\Scans\\mpcache-A1B2.bin", false},
      {"user temp", defaults, "\\Users\\Ann\\AppData\\Local\\Temp", false},
      {"system database", defaults, "\\Windows\\System32\\sru\\SRUDB.dat", false},
      {"documents", defaults, "\\Users\\Ann\\Documents\\Temp", true},
      {"windows", defaults, "\\Windows\\System32", true},
  };
  // EXPECT rather than ASSERT keeps checking the remaining cases after one fails.
  for (const Case& c : cases) {
    EXPECT_EQ(c.filter.IsPathIncluded(c.path), c.want) << c.name << ": " << c.path;
  }
}

}  // namespace
}  // namespace strova::tree
