// Opening data-encryption keys that the control service wraps for the
// agent's public key: RSA-OAEP with SHA-256 (hash and MGF1) and a fixed label,
// carried as URL-safe Base64 with padding.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "security/rsa_key.h"

namespace strova::security {

// The OAEP label the control service uses when it wraps keys for agents.
inline constexpr std::string_view kKeyWrapLabel = "strova-keywrap";

// The one error of a failed decryption; wrong key, wrong label, bad padding
// and wrong length are deliberately not told apart.
extern const Error kErrDecryption;

// RSA-OAEP-SHA256 decryption. Without a key: "key is required".
Result<std::string> DecryptData(const RsaPrivateKey& key, std::string_view ciphertext,
                                std::string_view label);

// Decodes the padded URL-safe Base64 text (line breaks skipped) and decrypts
// it with kKeyWrapLabel. Without a key: "key is required", before anything
// else is looked at. The plaintext is returned as it is.
Result<std::string> UnwrapEncryptionKey(const RsaPrivateKey& key, std::string_view wrapped);

}  // namespace strova::security
