// The secret store on the machine's credential store: one generic credential
// per secret, the target name being the secret's name and the content the
// value's bytes as they are.
#pragma once

#include "platform/credentials/credential_store.h"
#include "security/secrets/secret_provider.h"

namespace strova::secrets {

class WindowsCredentialManager : public SecretProvider {
 public:
  // Over the machine's credential store.
  WindowsCredentialManager() = default;
  // Over a store in another folder (tests).
  explicit WindowsCredentialManager(platform::credentials::CredentialStore store)
      : store_(std::move(store)) {}

  Error DeleteSecret(const Ctx& ctx, std::string_view name) override;
  Result<std::string> GetSecret(const Ctx& ctx, std::string_view name) override;
  Error SetSecret(const Ctx& ctx, std::string_view name, std::string_view value) override;

 private:
  platform::credentials::CredentialStore store_;
};

}  // namespace strova::secrets
