/*
 * Compares texts byte by byte as unsigned values; the sign gives the order, the magnitude where
 * they first differ.
 */
#include "sinkkit/compare_string.h"

#include <algorithm>

namespace strova::sinkkit {

int CompareString(std::string_view lhs, std::string_view rhs) {
  size_t n = std::min(lhs.size(), rhs.size());
  for (size_t i = 0; i < n; ++i) {
    auto a = static_cast<unsigned char>(lhs[i]);
    auto b = static_cast<unsigned char>(rhs[i]);
    if (a != b) return a < b ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
  }
  if (lhs.size() == rhs.size()) return 0;
  // For "abc" against "abcd", n is 3, so the result is -4.
  return lhs.size() < rhs.size() ? -static_cast<int>(n + 1) : static_cast<int>(n + 1);
}

}  // namespace strova::sinkkit
