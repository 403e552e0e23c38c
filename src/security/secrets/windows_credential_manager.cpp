#include "security/secrets/windows_credential_manager.h"

#include "platform/fs/errors.h"

namespace strova::secrets {
namespace {

using platform::fs::IsNotFound;

constexpr std::string_view kGetFailed = "failed to get secret from Windows Credential Manager: ";

}  // namespace

Error WindowsCredentialManager::SetSecret(const Ctx&, std::string_view name,
                                          std::string_view value) {
  return Wrap(store_.Write(name, value), "failed to write secret to Windows Credential Manager: ");
}

Result<std::string> WindowsCredentialManager::GetSecret(const Ctx&, std::string_view name) {
  auto got = store_.Read(name);
  if (got.Ok()) return got;
  if (IsNotFound(got.err)) return ErrNotExist;
  return Wrap(got.err, kGetFailed);
}

Error WindowsCredentialManager::DeleteSecret(const Ctx&, std::string_view name) {
  auto got = store_.Read(name);
  if (!got.Ok()) {
    if (IsNotFound(got.err)) return Error();
    return Wrap(got.err, kGetFailed);
  }
  return Wrap(store_.Delete(name), "failed to delete secret from Windows Credential Manager: ");
}

}  // namespace strova::secrets
