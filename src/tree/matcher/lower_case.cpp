/*
 * Lower-cases UTF-8 text one character at a time: ASCII letters by a fixed offset, other
 * characters through ICU's simple u_tolower. The single-character, UTF-8 and character-vector
 * outputs all share one decoding loop.
 */
#include "tree/matcher/lower_case.h"

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace strova::matcher {
namespace {

inline char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

// Calls emit(rune) for each lower-cased character of s. ASCII, by far the
// most common case in paths, skips the decoder.
template <class Emit>
inline void ForEachLower(std::string_view s, Emit&& emit) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      emit(LowerRune(c));
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    emit(LowerRune(d.rune));
    i += d.size;
  }
}

}  // namespace

char32_t LowerRuneAt(std::string_view s, size_t* pos) {
  utf8::Decoded d = utf8::DecodeRune(s.substr(*pos));
  *pos += d.size;
  return LowerRune(d.rune);
}

void AppendLower(std::string_view s, std::string& out) {
  // Only a size hint: lower-casing can change the byte length, e.g. the two bytes "\xC4\xB0"
  // become the one byte "i".
  out.reserve(out.size() + s.size());
  ForEachLower(s, [&](char32_t r) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else {
      utf8::AppendRune(out, r);
    }
  });
}

void AppendLowerRunes(std::string_view s, std::vector<char32_t>& out) {
  // A character takes at least one byte, so s.size() is enough room.
  out.reserve(out.size() + s.size());
  ForEachLower(s, [&](char32_t r) { out.push_back(r); });
}

std::string ToLower(std::string_view s) {
  std::string out;
  AppendLower(s, out);
  return out;
}

}  // namespace strova::matcher
