#include "tree/matcher/pattern_trie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tree/matcher/lower_case.h"

namespace strova::matcher {
namespace {

struct Case {
  std::vector<std::string> patterns;
  std::string path;
  bool want;
};

TEST(PatternTrieTest, MatchTable) {
  const std::string temp = "\\users\\*\\appdata\\local\\temp";
  const Case cases[] = {
      // A star crosses "\" but the rest must match to the end.
      {{temp}, "\\Users\\Ann\\AppData\\Local\\Temp", true},
      {{temp}, "\\users\\a\\b\\appdata\\local\\temp", true},
      {{temp}, "\\users\\ann\\appdata\\local\\temp\\x", false},
      {{temp}, "\\users\\appdata\\local\\temp", false},
      {{temp}, "\\users\\\\appdata\\local\\temp", true},  // the empty run
      // Literal patterns match whole paths, without regard to case.
      {{"\\data"}, "\\DATA", true},
      {{"\\data"}, "\\foo\\data", false},
      {{"\\data"}, "\\data2", false},
      {{"\\data"}, "\\dat", false},
      // Another pattern's star at the same place lends nothing to \data.
      {{"\\data", "\\*x"}, "\\foo\\data", false},
      {{"\\data", "\\*x"}, "\\foo\\datax", true},
      {{"\\*x", "\\data"}, "\\data", true},
      {{"\\data", "\\*\\data"}, "\\foo\\data", true},
      // Trailing stars.
      {{"\\mpcache*"}, "\\mpcache", true},
      {{"\\mpcache*"}, "\\MPCACHE-123", true},
      {{"\\mpcache*"}, "\\mpcach", false},
      {{"\\thumbcache_*.db"}, "\\thumbcache_96.db", true},
      {{"\\thumbcache_*.db"}, "\\thumbcache_96.dbx", false},
      // Question marks take exactly one character, "\" and accented ones included.
      {{"a?c"}, "abc", true},
      {{"a?c"}, "a\\c", true},
      {{"a?c"}, "ac", false},
      {{"a?c"}, "abbc", false},
      {{"caf?"}, "CAFÉ", true},
      {{"caf?"}, "café!", false},
      // Non-ASCII letters compare case-insensitively, character by character.
      {{"\\ÆNNE\\*"}, "\\ænne\\été", true},
      {{"\\été"}, "\\ÉTÉ", true},
      // Runs of stars are one star.
      {{"a**b"}, "ab", true},
      {{"a***b"}, "axyzb", true},
      {{"*"}, "", true},
      {{"*"}, "\\anything\\at\\all", true},
      // A star followed by a question mark needs at least one character.
      {{"a*?"}, "a", false},
      {{"a*?"}, "ab", true},
      // The empty pattern matches only the empty path; an empty trie nothing.
      {{""}, "", true},
      {{""}, "\\", false},
      {{}, "", false},
      {{}, "\\x", false},
      // Pattern characters in the path are ordinary characters.
      {{"a?c"}, "a?c", true},
      {{"ab"}, "a*", false},
      {{"a*"}, "a*", true},
  };
  for (const Case& c : cases) {
    PatternTrie trie = NewPatternTrie(c.patterns);
    EXPECT_EQ(trie.Match(c.path), c.want)
        << c.path << " against " << ::testing::PrintToString(c.patterns);
  }
}

TEST(PatternTrieTest, InsertPatternAddsToAnExistingTrie) {
  PatternTrie trie;
  EXPECT_FALSE(trie.Match("\\a"));
  trie.InsertPattern("\\A");
  EXPECT_TRUE(trie.Match("\\a"));
  trie.InsertPatterns({"\\b*", "\\c"});
  EXPECT_TRUE(trie.Match("\\bx"));
  EXPECT_TRUE(trie.Match("\\C"));
  EXPECT_FALSE(trie.Match("\\d"));
}

TEST(PatternTrieTest, StringShowsSharedPrefixesAndCollapsedStars) {
  PatternTrie trie = NewPatternTrie({"AB", "a**c", "É"});
  const std::string want = std::string("\0\n", 2) +
                           " a\n"
                           "  *\n"
                           "   c\n"
                           "  b\n"
                           " é\n";
  EXPECT_EQ(trie.String(), want);
}

// A plain glob match of one pattern, for comparison.
bool GlobMatch(const std::vector<char32_t>& p, const std::vector<char32_t>& s) {
  // ok[j]: the pattern read so far matches s[0, j).
  std::vector<char> ok(s.size() + 1, 0), next(s.size() + 1);
  ok[0] = 1;
  for (char32_t pc : p) {
    if (pc == U'*') {
      for (size_t j = 1; j <= s.size(); ++j) ok[j] = ok[j] || ok[j - 1];
      continue;
    }
    next[0] = 0;
    for (size_t j = 1; j <= s.size(); ++j) next[j] = ok[j - 1] && (pc == U'?' || pc == s[j - 1]);
    ok.swap(next);
  }
  return ok[s.size()];
}

TEST(PatternTrieTest, AgreesWithSeparateGlobMatchesOnRandomPatterns) {
  std::mt19937 rng(20240611);
  const std::string pattern_chars = "ab\\*?A";
  const std::string path_chars = "abB\\";
  auto random_text = [&](const std::string& alphabet, size_t max_len) {
    std::string t(std::uniform_int_distribution<size_t>(0, max_len)(rng), ' ');
    for (char& ch : t)
      ch = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    size_t count = std::uniform_int_distribution<size_t>(1, 6)(rng);
    for (size_t i = 0; i < count; ++i) patterns.push_back(random_text(pattern_chars, 7));
    PatternTrie trie = NewPatternTrie(patterns);
    std::vector<std::vector<char32_t>> lowered(patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) AppendLowerRunes(patterns[i], lowered[i]);
    for (int k = 0; k < 40; ++k) {
      std::string path = random_text(path_chars, 9);
      std::vector<char32_t> p;
      AppendLowerRunes(path, p);
      bool want = false;
      for (const auto& pat : lowered) want = want || GlobMatch(pat, p);
      ASSERT_EQ(trie.Match(path), want)
          << path << " against " << ::testing::PrintToString(patterns);
    }
  }
}

// Without remembering visited states this search branches at every star for
// every character: exponential in the number of stars. It must simply finish.
TEST(PatternTrieTest, ManyStarsDoNotBlowUp) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  const std::string path(400, 'a');
  PatternTrie trie = NewPatternTrie({pattern, "\\" + pattern});
  EXPECT_FALSE(trie.Match(path));
  EXPECT_TRUE(trie.Match(path + "b"));
  EXPECT_FALSE(trie.Match("\\" + std::string(30, 'a') + "b"));
}

TEST(PatternTrieTest, MatchesFromManyThreadsAtOnce) {
  const PatternTrie trie = NewPatternTrie({"\\users\\*\\temp", "\\x?z*"});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!trie.Match("\\Users\\a\\b\\Temp") || trie.Match("\\users\\temp") ||
            !trie.Match("\\XYZ" + std::to_string(i)) || trie.Match("\\xz")) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PatternTrieTest, DeepPathsNeedNoRecursion) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "\\d";
  PatternTrie trie = NewPatternTrie({"\\d*\\x", deep});
  EXPECT_TRUE(trie.Match(deep));
  EXPECT_TRUE(trie.Match(deep + "\\x"));
  EXPECT_FALSE(trie.Match(deep + "\\y"));
}

}  // namespace
}  // namespace strova::matcher
