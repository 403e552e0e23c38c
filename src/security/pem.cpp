#include "security/pem.h"

#include "core/base64.h"

namespace strova::security {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// Splits off one line; the line loses its trailing blanks and carriage return.
std::string_view TakeLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

std::string EncodePem(std::string_view type, std::string_view der) {
  std::string body = Base64Encode(der, Base64Alphabet::kStandard, true);
  std::string out;
  out.reserve(body.size() + body.size() / 64 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out.push_back('\n');
  }
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

std::optional<PemBlock> FindFirstPemBlock(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    // The next begin line: at the very start or after a line feed.
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else {
      size_t at = rest.find(std::string("\n").append(kBegin));
      if (at == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(at + 1 + kBegin.size());
    }
    std::string_view type_line = TakeLine(rest);
    if (!type_line.ends_with(kDashes)) continue;
    std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());

    // Optional "Key: value" header lines.
    bool headers = false;
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      std::string_view next = rest;
      std::string_view line = TakeLine(next);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }
    if (truncated) return std::nullopt;

    // The end line may follow at once when the block is empty.
    size_t end_index;
    size_t trailer_index;
    if (!headers && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    size_t trailer_len = type.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view end_line_rest = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type) || !trailer.ends_with(kDashes)) continue;
    std::string_view after = end_line_rest;
    if (!TakeLine(after).empty()) continue;

    std::string body;
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') body.push_back(c);
    }
    auto [bytes, err] = Base64Decode(body, Base64Alphabet::kStandard, true);
    if (err) continue;
    return PemBlock{std::string(type), std::move(bytes)};
  }
}

Result<PemBlock> DecodeFirstPemBlock(std::string_view text, std::string_view type) {
  std::optional<PemBlock> block = FindFirstPemBlock(text);
  if (!block) return Error::New("failed to get first PEM block");
  if (block->type != type) return Error::New("unexpected PEM block type: " + block->type);
  return std::move(*block);
}

}  // namespace strova::security
