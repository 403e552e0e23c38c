// Wrapping a data-encryption key for an agent, as the control service does:
// RSA-OAEP with SHA-256 and the shared label, then URL-safe Base64 with
// padding.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace strova::testsupport {

// `public_key_pem` is the agent's "RSA PUBLIC KEY" block.
Result<std::string> WrapKeyForAgent(std::string_view public_key_pem, std::string_view key);

}  // namespace strova::testsupport
