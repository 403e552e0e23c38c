// Byte-wise order of two texts.
#pragma once

#include <string_view>

namespace strova::sinkkit {

// Negative when lhs orders before rhs, 0 when equal, positive after,
// comparing bytes as unsigned values. The magnitude is 1 plus the index of
// the first differing byte or, when one text is a prefix of the other, 1 plus
// the length of the shorter.
// Kept though nothing in the agent calls it: one of the kit's agreed helpers.
int CompareString(std::string_view lhs, std::string_view rhs);

}  // namespace strova::sinkkit
