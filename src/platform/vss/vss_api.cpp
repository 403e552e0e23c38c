/*
 * Converts Guid values to and from their braced hexadecimal text and makes random ones. Parse
 * checks the fixed 38-character layout first, then reads each dash-separated group through
 * ParseHex and splits the last two groups into the eight data4 bytes. String writes the same
 * layout back in upper case, so a parsed text round-trips up to letter case. Random fills sixteen
 * bytes from the kernel's random source and then forces the version and variant bits.
 */
#include "platform/vss/vss_api.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace strova::platform::vss {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accumulates four bits per character, most significant first. Every caller passes a group of at
// most 12 digits, which fits in 64 bits. An empty view yields 0 and true.
bool ParseHex(std::string_view s, uint64_t* out) {
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

std::string Guid::String() const {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return buf;
}

bool Guid::Parse(std::string_view t, Guid* out) {
  // {8-4-4-4-12}
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-') {
    return false;
  }
  uint64_t a, b, c, d, e;
  if (!ParseHex(t.substr(1, 8), &a) || !ParseHex(t.substr(10, 4), &b) || !ParseHex(t.substr(15, 4), &c) ||
      !ParseHex(t.substr(20, 4), &d) || !ParseHex(t.substr(25, 12), &e)) {
    return false;
  }
  Guid g;
  g.data1 = static_cast<uint32_t>(a);
  g.data2 = static_cast<uint16_t>(b);
  g.data3 = static_cast<uint16_t>(c);
  // The 16 bits of the fourth group become data4[0] and data4[1], and the 48 bits of the last
  // group fill data4[2] to data4[7], high byte first.
  g.data4[0] = static_cast<uint8_t>(d >> 8);
  g.data4[1] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  *out = g;
  return true;
}

Guid Guid::Random() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = ::getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  Guid g;
  g.data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  // Keeps the low 12 bits of data3 random and sets its top nibble to 4. The next lines set the top
  // two bits of data4[0] to binary 10. These are the version and variant bits the test checks.
  g.data3 = static_cast<uint16_t>((((b[6] & 0x0F) | 0x40) << 8) | b[7]);
  g.data4[0] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  for (int i = 1; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

bool Guid::operator==(const Guid& o) const {
  return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, 8) == 0;
}

}  // namespace strova::platform::vss
