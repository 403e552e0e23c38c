// Compact JSON Web Signatures with PS256 (RSASSA-PSS, SHA-256, MGF1-SHA-256,
// 32-byte salt) and reading the registered claims of a received token
// without verifying its signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "security/rsa_key.h"

namespace strova::auth {

// The registered claims of a token (RFC 7519); absent members stay empty.
struct RegisteredClaims {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  std::optional<int64_t> exp;
  std::optional<int64_t> nbf;
  std::optional<int64_t> iat;
  std::string jti;
};

// header.payload.signature, each segment unpadded URL-safe Base64, the
// signature PS256 over "header.payload" with `key`.
Result<std::string> SignCompactPS256(const security::RsaPrivateKey& key,
                                     std::string_view header_json, std::string_view payload_json);

// Parses a compact token whose header names the algorithm PS256 (any other
// algorithm fails) and reads its registered claims. The signature is not
// checked: the agent only reads the expiry of tokens the services issued.
Result<RegisteredClaims> ParseUnverifiedClaims(std::string_view token);

}  // namespace strova::auth
