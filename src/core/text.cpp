/*
 * Formats text: printf into a std::string, floats as shortest round-trip digits laid out in a 'g'
 * or JSON style, durations as Go's Duration.String does, and ASCII case and hex helpers. Float
 * formatting first reduces the value to a digit string and a decimal-point position, then FormatE
 * or FormatF lays those out.
 */
#include "core/text.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <charconv>

namespace strova {

std::string StrFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first vsnprintf only measures and consumes ap, hence the copy ap2 for the second pass.
  // That pass writes n characters plus the terminator into the string's own null slot. A zero or
  // negative n yields an empty string.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

namespace {

// Shortest decimal digits and decimal-point position of |v|: v = 0.d1d2... * 10^dp.
struct Digits {
  std::string d;  // no leading zeros; "0" for zero
  int dp = 0;     // position of the decimal point relative to the digits
  bool neg = false;
};

Digits ShortestDigits(double v, int bits) {
  Digits out;
  out.neg = std::signbit(v);
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(v)),
                      std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // Shortest scientific output, e.g. 0.00123 as "1.23e-03", gives mantissa digits "123" and
  // exponent -3, so dp = -2.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') out.d += c;
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  // Zero prints as "0e+00"; dp is forced to 1 so FormatF prints "0" (or "-0" from the sign bit).
  if (out.d == "0") out.dp = 1;
  return out;
}

std::string FormatE(const Digits& g) {
  std::string out = g.neg ? "-" : "";
  out += g.d[0];
  if (g.d.size() > 1) {
    out += '.';
    out.append(g.d, 1, std::string::npos);
  }
  // Example: digits "123" with dp -2 give "1.23e-03"; the exponent is padded to at least two
  // digits.
  int exp = g.d == "0" ? 0 : g.dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

std::string FormatF(const Digits& g) {
  std::string out = g.neg ? "-" : "";
  // Three cases: all digits after the point with leading zeros ("123", dp -2 gives "0.00123"), all
  // digits before it with trailing zeros ("1", dp 3 gives "100"), or the point inside the digits.
  if (g.dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.dp), '0');
    out += g.d;
    return out;
  }
  if (static_cast<size_t>(g.dp) >= g.d.size()) {
    out += g.d;
    out.append(static_cast<size_t>(g.dp) - g.d.size(), '0');
    return out;
  }
  out.append(g.d, 0, static_cast<size_t>(g.dp));
  out += '.';
  out.append(g.d, static_cast<size_t>(g.dp), std::string::npos);
  return out;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Inf" : "+Inf";
}

}  // namespace

std::string FormatFloatG(double v, int bits) {
  if (!std::isfinite(v)) return NonFinite(v);
  Digits g = ShortestDigits(v, bits);
  int exp = g.d == "0" ? 0 : g.dp - 1;
  // The shortest 'g' form always switches to an exponent at 6 digits.
  if (exp < -4 || exp >= 6) return FormatE(g);
  return FormatF(g);
}

std::string FormatFloatJSON(double v, int bits) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  if (bits == 32) a = std::fabs(static_cast<float>(v));
  Digits g = ShortestDigits(v, bits);
  // Exponent form is used only outside [1e-6, 1e21); for 32-bit input the bounds are compared in
  // float.
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  if (bits == 32 && a != 0) {
    float af = static_cast<float>(a);
    exp_form = af < 1e-6f || af >= 1e21f;
  }
  if (!exp_form) return FormatF(g);
  std::string s = FormatE(g);
  // Go cleans "e-09" to "e-9".
  size_t n = s.size();
  // Example: "1e-07" has 'e', '-', '0' at n-4 to n-2 and becomes "1e-7"; three-digit and positive
  // exponents are left as they are.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Mirrors Go's time.Duration.String.
  int64_t v = d.count();
  bool neg = v < 0;
  // Negates in unsigned arithmetic so the most negative int64 also has a magnitude.
  uint64_t u = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  auto frac = [](uint64_t value, int prec, std::string& out) -> uint64_t {
    // Appends ".ddd" of value's low prec digits (trailing zeros dropped).
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(value % 10);
      print = print || digit != 0;
      // Digits are read from the least significant end and kept only from the first nonzero one.
      // So 1500000ns with prec 6 gives ".5" and whole 1, hence "1.5ms".
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    if (print) out = "." + digits + out;
    return value;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string fr;
    uint64_t whole = frac(u, prec, fr);
    return (neg ? "-" : "") + std::to_string(whole) + fr + unit;
  }
  std::string fr;
  uint64_t secs = frac(u, 9, fr);
  // Example: 90s gives secs 90, printed "30s" then "1m30s"; 3600s gives "1h0m0s", since minutes
  // and seconds print as zero once a larger unit is present.
  out = std::to_string(secs % 60) + fr + "s";
  uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    uint64_t hours = mins / 60;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return (neg ? "-" : "") + out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A-Z is folded; all other bytes, non-ASCII included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, in lowercase digits: byte 0xAB becomes "ab".
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace strova
