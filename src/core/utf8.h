// UTF-8 decoding with Go's rules (no surrogates, no overlong forms, at most
// U+10FFFF); an invalid sequence decodes as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string_view>

namespace strova::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t size;  // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the rune at the start of s (s must not be empty).
Decoded DecodeRune(std::string_view s);

// Whether all of s is valid UTF-8 (the rules above).
bool Valid(std::string_view s);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

}  // namespace strova::utf8
