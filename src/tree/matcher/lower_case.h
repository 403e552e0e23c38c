// Case folding shared by the matchers: every character is mapped to its
// simple Unicode lower case, one character to one character; a byte that is
// not valid UTF-8 becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strova::matcher {

// The lower-cased character that starts at s[*pos]; *pos moves past it.
char32_t LowerRuneAt(std::string_view s, size_t* pos);
// Appends the lower-cased UTF-8 text of s to out.
void AppendLower(std::string_view s, std::string& out);
// Appends the lower-cased characters of s to out.
void AppendLowerRunes(std::string_view s, std::vector<char32_t>& out);
// The lower-cased text of s.
std::string ToLower(std::string_view s);

}  // namespace strova::matcher
