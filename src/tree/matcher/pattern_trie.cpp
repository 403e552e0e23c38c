#include "tree/matcher/pattern_trie.h"

#include <algorithm>

#include "core/utf8.h"
#include "tree/matcher/lower_case.h"

namespace strova::matcher {
namespace {

constexpr char32_t kStar = U'*';
constexpr char32_t kAny = U'?';

// Per-thread working space of Match: the current and next state sets and a
// visit mark per node. A mark equal to `generation` means "already in the set
// being built", so the marks never need clearing.
struct Scratch {
  std::vector<uint32_t> current;
  std::vector<uint32_t> next;
  std::vector<uint32_t> mark;
  uint32_t generation = 0;

  void Reserve(size_t nodes) {
    if (mark.size() >= nodes) return;
    mark.resize(nodes, 0);
    current.resize(nodes);
    next.resize(nodes);
  }
  uint32_t NextGeneration() {
    if (++generation == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      generation = 1;
    }
    return generation;
  }
};

// The lower-cased character at path[*pos], advancing *pos past it.
inline char32_t NextLower(std::string_view path, size_t* pos) {
  auto c = static_cast<unsigned char>(path[*pos]);
  if (c < 0x80) {
    ++*pos;
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  }
  return LowerRuneAt(path, pos);
}

}  // namespace

PatternTrie::PatternTrie() { nodes_.emplace_back(U'\0'); }

PatternTrie NewPatternTrie(const std::vector<std::string>& patterns) {
  PatternTrie trie;
  trie.InsertPatterns(patterns);
  return trie;
}

[[gnu::always_inline]] inline int32_t PatternTrie::Child(const Node& node, char32_t c) {
  if (node.first_key == c) return node.first;
  const auto& kids = node.children;
  if (kids.size() <= 1) return -1;
  auto it = std::lower_bound(kids.begin() + 1, kids.end(), c,
                             [](const auto& kid, char32_t k) { return kid.first < k; });
  if (it != kids.end() && it->first == c) return static_cast<int32_t>(it->second);
  return -1;
}

void PatternTrie::InsertPattern(std::string_view pattern) {
  std::vector<char32_t> runes;
  AppendLowerRunes(pattern, runes);
  uint32_t at = 0;
  char32_t previous = U'\0';
  for (char32_t r : runes) {
    if (r == kStar && previous == kStar) continue;
    previous = r;
    int32_t child = Child(nodes_[at], r);
    if (child < 0) {
      child = static_cast<int32_t>(nodes_.size());
      nodes_.emplace_back(r);
      Node& parent = nodes_[at];
      auto pos = std::lower_bound(parent.children.begin(), parent.children.end(), r,
                                  [](const auto& kid, char32_t k) { return kid.first < k; });
      parent.children.insert(pos, {r, static_cast<uint32_t>(child)});
      if (r == kStar) parent.star = child;
      if (r == kAny) parent.any = child;
      parent.first_key = parent.children.front().first;
      parent.first = static_cast<int32_t>(parent.children.front().second);
    }
    at = static_cast<uint32_t>(child);
  }
  nodes_[at].end = true;
}

void PatternTrie::InsertPatterns(const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) InsertPattern(p);
}

bool PatternTrie::Match(std::string_view path) const {
  thread_local Scratch s;
  s.Reserve(nodes_.size());
  const Node* nodes = nodes_.data();
  uint32_t* mark = s.mark.data();
  uint32_t* current = s.current.data();
  uint32_t* next = s.next.data();
  uint32_t generation = s.NextGeneration();
  size_t current_size = 0;
  size_t next_size = 0;

  // Adds a state and, since a star may match the empty run, the state just
  // past the node's star child. Runs of stars were collapsed on insertion, so
  // a star node never has a star child, but the loop does not rely on it.
  auto add = [&](uint32_t* set, size_t& size, int32_t n) {
    while (n >= 0 && mark[n] != generation) {
      mark[n] = generation;
      set[size++] = static_cast<uint32_t>(n);
      n = nodes[n].star;
    }
  };

  add(current, current_size, 0);
  // The path is lower-cased one character at a time, so a path that leaves
  // every pattern early costs only the characters read so far.
  size_t pos = 0;
  while (pos < path.size()) {
    if (current_size == 1) {
      // A lone star, the usual state inside a "\users\*\" run, absorbs every
      // character that none of its children takes: skip those without the
      // bookkeeping of the state sets.
      const Node& only = nodes[current[0]];
      if (current[0] != 0 && only.ch == kStar && only.any < 0) {
        if (only.end) return true;
        size_t at = pos;
        while (at < path.size()) {
          const size_t before = at;
          if (Child(only, NextLower(path, &at)) >= 0) {
            at = before;
            break;
          }
        }
        pos = at;
        if (pos == path.size()) break;
      }
    }
    const char32_t c = NextLower(path, &pos);
    generation = s.NextGeneration();
    next_size = 0;
    for (size_t i = 0; i < current_size; ++i) {
      const uint32_t n = current[i];
      const Node& node = nodes[n];
      if (node.ch == kStar && n != 0) {
        // Inside a star's run: a star that ends a pattern takes the rest of
        // the path; otherwise it may absorb this character too.
        if (node.end) return true;
        add(next, next_size, static_cast<int32_t>(n));
      }
      add(next, next_size, Child(node, c));
      add(next, next_size, node.any);
    }
    if (next_size == 0) return false;
    std::swap(current, next);
    current_size = next_size;
  }
  for (size_t i = 0; i < current_size; ++i) {
    if (nodes[current[i]].end) return true;
  }
  return false;
}

std::string PatternTrie::String() const {
  std::string out;
  std::vector<std::pair<uint32_t, size_t>> stack{{0, 0}};  // node, depth
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    out.append(depth, ' ');
    utf8::AppendRune(out, nodes_[n].ch);
    out.push_back('\n');
    const auto& kids = nodes_[n].children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      stack.emplace_back(it->second, depth + 1);
    }
  }
  return out;
}

}  // namespace strova::matcher
