/*
 * Encodes and decodes base64 in the standard or URL-safe alphabet, with or without padding.
 * Encoding packs each three bytes into four 6-bit symbols. Decoding looks symbols up in a
 * 256-entry reverse table per alphabet, built once on first use. It gathers quanta of up to four
 * symbols, skipping line breaks, and reports the offset of the first offending byte.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

#include "core/text.h"

namespace strova {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeMap = std::array<uint8_t, 256>;

DecodeMap MakeMap(const char* chars) {
  DecodeMap m;
  // 0xff marks every byte outside the alphabet, including '=' and line breaks, which the decoder
  // handles on its own.
  m.fill(0xff);
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
  return m;
}

const DecodeMap& MapFor(Base64Alphabet a) {
  static const DecodeMap kStdMap = MakeMap(kStd);
  static const DecodeMap kUrlMap = MakeMap(kURL);
  return a == Base64Alphabet::kUrl ? kUrlMap : kStdMap;
}

Error Corrupt(size_t at) {
  return Error::New(StrFormat("illegal base64 data at input byte %zu", at));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const char* chars = alphabet == Base64Alphabet::kUrl ? kURL : kStd;
  std::string out;
  // (n + 2) / 3 * 4 is the padded length and bounds the unpadded one; e.g. 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  // One leftover byte gives two symbols and two give three; e.g. "hell" ends with 'l', written as
  // "bA", plus "==" when padded.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (pad) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src, Base64Alphabet alphabet, bool pad) {
  const DecodeMap& map = MapFor(alphabet);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  for (;;) {
    // One quantum of up to four symbols.
    uint8_t q[4] = {0, 0, 0, 0};
    int have = 0;
    bool finished = false;
    while (have < 4) {
      if (si == src.size()) {
        // Input ending on a quantum boundary is a clean end, even if it is empty.
        if (have == 0) return out;
        // A lone symbol never encodes a byte; the padded form needs whole quanta.
        if (have == 1 || pad) return Corrupt(si - have);
        finished = true;
        break;
      }
      char in = src[si++];
      uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        q[have++] = v;
        continue;
      }
      if (IsLineBreak(in)) continue;
      // Any other byte, or '=' when no padding is expected, fails at its own offset; e.g.
      // "aGVsbG8=" unpadded fails at 7.
      if (!pad || in != '=') return Corrupt(si - 1);
      // Padding: only after two or three symbols, and "==" after two.
      if (have < 2) return Corrupt(si - 1);
      if (have == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        // After two symbols a second '=' is required; ending there fails at the input length, e.g.
        // "aGVsbA=" at 7.
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      // Only line breaks may follow the padding; "aGVsbG8=x" fails at 8.
      if (si < src.size()) return Corrupt(si);
      finished = true;
      break;
    }
    // Unfilled slots stay 0. A quantum of `have` symbols yields have - 1 bytes, and the spare low
    // bits are dropped.
    uint32_t v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    if (have >= 3) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (have == 4) out.push_back(static_cast<char>(v & 0xff));
    if (finished) return out;
  }
}

}  // namespace strova
