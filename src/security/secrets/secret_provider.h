// The secret store: named texts kept outside the settings database (the agent
// identifier, the private key, the data-encryption keys).
//
// Values are never logged, here or by callers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace strova::secrets {

// Reported by GetSecret for a name that holds no secret ("record does not
// exist"); compare with Is().
extern const Error ErrNotExist;

class SecretProvider {
 public:
  virtual ~SecretProvider() = default;
  // Deleting an absent secret succeeds.
  virtual Error DeleteSecret(const Ctx& ctx, std::string_view name) = 0;
  // ErrNotExist when absent.
  virtual Result<std::string> GetSecret(const Ctx& ctx, std::string_view name) = 0;
  // Creates or overwrites.
  virtual Error SetSecret(const Ctx& ctx, std::string_view name, std::string_view value) = 0;
};

// Makes a new secret value.
using CreateSecretFunc = std::function<Result<std::string>()>;

// The stored value of `name`; when there is none, a value made by `create`,
// stored first. Errors of the read (other than absence), of `create` and of
// the store come back unchanged; nothing is stored when `create` fails, and a
// value that could not be stored is dropped.
Result<std::string> GetOrCreateSecret(const Ctx& ctx, SecretProvider& provider,
                                      std::string_view name, const CreateSecretFunc& create);

}  // namespace strova::secrets
