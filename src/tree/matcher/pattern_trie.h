// The exclude side of a path filter: wildcard patterns kept in one trie, so
// the long shared prefixes of the exclusion lists are compared once and a
// path is tested against every pattern in a single pass.
//
// A path matches when, lower-cased, it matches at least one pattern as a
// whole: "*" matches any run of characters (the empty run and "\" included),
// "?" exactly one character, every other character only itself. Patterns are
// independent: a star of one pattern never lets the characters of another be
// skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree/matcher/matcher.h"

namespace strova::matcher {

class PatternTrie final : public Matcher {
 public:
  // A trie with an empty root, matching nothing.
  PatternTrie();

  // Lower-cases the pattern and adds it; a run of stars counts as one star.
  // The empty pattern matches only the empty path.
  void InsertPattern(std::string_view pattern);
  // Adds each pattern in order.
  void InsertPatterns(const std::vector<std::string>& patterns);

  // The search follows all live (node, position) states of the path at once,
  // one character at a time, and visits each state at most once, so its cost
  // is bounded by nodes x path length whatever the number of stars.
  bool Match(std::string_view path) const override;

  // A rendering for diagnostics, one line per node: as many blanks as the
  // node's depth, its character (the root's is the NUL character) and a line
  // feed; each node is followed by its subtrees, children in ascending order.
  std::string String() const;

 private:
  struct Node {
    explicit Node(char32_t c) : ch(c) {}
    char32_t ch;
    bool end = false;   // a pattern ends here
    int32_t star = -1;  // the "*" child
    int32_t any = -1;   // the "?" child
    // The first child once more, kept in the node itself: most nodes have one.
    char32_t first_key = 0;
    int32_t first = -1;
    std::vector<std::pair<char32_t, uint32_t>> children;  // ascending by character
  };

  // The child for character c, or -1.
  static int32_t Child(const Node& node, char32_t c);

  // Node 0 is the root; children refer to nodes by index.
  std::vector<Node> nodes_;
};

// A trie holding the given patterns, inserted in order.
PatternTrie NewPatternTrie(const std::vector<std::string>& patterns);

}  // namespace strova::matcher
