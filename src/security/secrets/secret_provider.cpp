#include "security/secrets/secret_provider.h"

namespace strova::secrets {

const Error ErrNotExist = Error::New("record does not exist");

Result<std::string> GetOrCreateSecret(const Ctx& ctx, SecretProvider& provider,
                                      std::string_view name, const CreateSecretFunc& create) {
  auto got = provider.GetSecret(ctx, name);
  if (got.Ok()) return got;
  if (!Is(got.err, ErrNotExist)) return got.err;
  auto made = create();
  if (!made.Ok()) return made.err;
  if (Error err = provider.SetSecret(ctx, name, made.value)) return err;
  return made;
}

}  // namespace strova::secrets
