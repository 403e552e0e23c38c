// Text helpers that reproduce the formats the agent's peers and files expect
// (the formats of Go's fmt, strconv and time packages).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace strova {

// printf into a std::string.
std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Go's strconv.FormatFloat(v, 'g', -1, bits): the shortest digits that read
// back to the same value, in exponent form when the decimal exponent is below
// -4 or at least 6 (one million is "1e+06", 123456 stays "123456").
// bits is 32 (the value is first rounded to float) or 64.
std::string FormatFloatG(double v, int bits = 64);

// Go's encoding/json form of a float: plain decimal for magnitudes in
// [1e-6, 1e21), otherwise exponent form with a minimal exponent ("1e-07",
// "1e+21"); shortest digits for the given bit size. NaN/Inf are not JSON;
// they are written as "null".
std::string FormatFloatJSON(double v, int bits = 64);

// Go's time.Duration.String(): "1m30s", "500ms", "1.5µs", "0s", "-2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// ASCII-only lower-case mapping.
std::string AsciiLower(std::string_view s);
// Equal but for the case of ASCII letters.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace strova
