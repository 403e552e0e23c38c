// Base64 in the forms the agent exchanges: the standard alphabet with padding
// (PEM bodies, proxy credentials), and the URL-safe alphabet with padding (wrapped keys) or
// without it (token segments).
//
// Decoding is strict about the alphabet and the padding and skips only line
// breaks ('\r', '\n'); errors read "illegal base64 data at input byte N",
// N being the offset of the first offending byte.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace strova {

enum class Base64Alphabet { kStandard, kUrl };

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad);
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad);

}  // namespace strova
