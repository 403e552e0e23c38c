// An in-memory secret store for unit tests, with scripted failures.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "security/secrets/secret_provider.h"

namespace strova::testsupport {

class MemorySecretProvider : public secrets::SecretProvider {
 public:
  enum class Op { Delete, kGet, kSet };

  Error DeleteSecret(const Ctx& ctx, std::string_view name) override;
  Result<std::string> GetSecret(const Ctx& ctx, std::string_view name) override;
  Error SetSecret(const Ctx& ctx, std::string_view name, std::string_view value) override;

  // Makes every later `op` on `name` fail with `err` (an empty error clears it).
  void FailOn(Op op, const std::string& name, Error err);
  // The stored values, for inspection.
  std::map<std::string, std::string> Contents() const;
  // How many times `op` was called on `name`.
  int Calls(Op op, const std::string& name) const;

 private:
  Error Scripted(Op op, std::string_view name);

  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::pair<Op, std::string>, Error> failures_;
  std::map<std::pair<Op, std::string>, int> calls_;
};

}  // namespace strova::testsupport
