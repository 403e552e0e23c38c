// PEM text (RFC 7468): one or more blocks of
//   -----BEGIN <TYPE>-----
//   <standard Base64 of the DER bytes, 64 characters a line>
//   -----END <TYPE>-----
// Writing produces no header fields and ends every line, the last included,
// with a line feed. Reading finds the first well-formed block anywhere in the
// text, skipping text before it and malformed candidates; header lines of the
// "Key: value" form are accepted and ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace strova::security {

struct PemBlock {
  std::string type;
  std::string bytes;
};

std::string EncodePem(std::string_view type, std::string_view der);

// The first well-formed block of the text, or none.
std::optional<PemBlock> FindFirstPemBlock(std::string_view text);

// The first block when its type is exactly `type`; otherwise
// "failed to get first PEM block" (no block at all) or
// "unexpected PEM block type: <type of the first block>".
Result<PemBlock> DecodeFirstPemBlock(std::string_view text, std::string_view type);

}  // namespace strova::security
