/*
 * Turns a byte count into text in binary units by trying PB down to KB and taking the first unit
 * the count reaches, else whole bytes; ReadableSize appends the exact count.
 */
#include "sinkkit/sizes.h"

#include "core/text.h"

namespace strova::sinkkit {

std::string FormatSize(uint64_t size) {
  struct Unit {
    int shift;
    const char* fmt;
  };
  static constexpr Unit kUnits[] = {
      {50, "%.2f PB"}, {40, "%.2f TB"}, {30, "%.2f GB"}, {20, "%.2f MB"}, {10, "%.2f KB"},
  };
  for (const Unit& u : kUnits) {
    uint64_t unit = uint64_t{1} << u.shift;
    // Example: 1536 first reaches 1 << 10, giving 1536 / 1024 = "1.50 KB".
    if (size >= unit) return StrFormat(u.fmt, static_cast<double>(size) / static_cast<double>(unit));
  }
  return StrFormat("%llu B", static_cast<unsigned long long>(size));
}

std::string ReadableSize(uint64_t size) {
  return StrFormat("%s (%llu bytes)", FormatSize(size).c_str(), static_cast<unsigned long long>(size));
}

}  // namespace strova::sinkkit
