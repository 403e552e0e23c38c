// The agent's named secrets: its identifier (a copy that outlives the data
// directory), its RSA private key and its two data-encryption keys.
//
// Every operation goes straight to the secret store, so all handles see each
// other's changes at once. Errors come back unchanged from the store or from
// the key decoder. Values are never logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "security/rsa_key.h"
#include "security/secrets/secret_provider.h"

namespace strova::data {

inline constexpr std::string_view kAgentIDSecret = "strova/backup/agent-id";
inline constexpr std::string_view kPrivateKeySecret = "strova/backup/private-key";
inline constexpr std::string_view kCustomerEncryptionKeySecret =
    "strova/backup/customer-encryption-key";
inline constexpr std::string_view kStrovaEncryptionKeySecret =
    "strova/backup/strova-encryption-key";

// The data-encryption key in force and whether the customer supplied it.
struct EncryptionKey {
  std::string key;
  bool customer_managed = false;
};

class AgentSecrets {
 public:
  explicit AgentSecrets(std::shared_ptr<secrets::SecretProvider> provider)
      : provider_(std::move(provider)) {}

  Result<std::string> GetAgentID();
  Error SetAgentID(std::string_view id);
  Error DeleteAgentID();

  // The stored key; on first use a new 3072-bit key is made and stored. A
  // stored text that no longer decodes fails and stays where it is.
  Result<security::RsaPrivateKey> GetPrivateKey();
  Error DeletePrivateKey();

  Result<std::string> GetCustomerEncryptionKey();
  Error SetCustomerEncryptionKey(std::string_view key);
  Error DeleteCustomerEncryptionKey();

  Result<std::string> GetStrovaEncryptionKey();
  Error SetStrovaEncryptionKey(std::string_view key);
  Error DeleteStrovaEncryptionKey();

  // Deletes the private key, the customer key and the service-issued key in
  // that order, stopping at the first failure. The identifier stays.
  Error RemoveKeys();

  // The customer key when one is stored, else the service-issued key; with
  // neither, secrets::ErrNotExist. A failed read of the customer key other
  // than absence is returned without looking at the other key.
  Result<EncryptionKey> GetEncryptionKey();

  Error Close() { return Error(); }

  secrets::SecretProvider& Provider() { return *provider_; }

 private:
  std::shared_ptr<secrets::SecretProvider> provider_;
};

}  // namespace strova::data
