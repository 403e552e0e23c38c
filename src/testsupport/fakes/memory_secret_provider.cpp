/*
 * Keeps secrets in a map under one mutex and lets a test make chosen operations on chosen names
 * fail. Delete, Get and Set first pass through Scripted, which counts the call under its
 * (operation, name) pair and returns any failure scripted for that pair; only without one do they
 * touch the stored values.
 */
#include "testsupport/fakes/memory_secret_provider.h"

namespace strova::testsupport {

// Runs with mu_ already held by its callers; a call is counted even when it fails, so two gets of
// "a", one of them failing, leave Calls(kGet, "a") at 2.
Error MemorySecretProvider::Scripted(Op op, std::string_view name) {
  auto key = std::make_pair(op, std::string(name));
  ++calls_[key];
  auto it = failures_.find(key);
  return it == failures_.end() ? Error() : it->second;
}

Error MemorySecretProvider::DeleteSecret(const Ctx&, std::string_view name) {
  std::lock_guard lock(mu_);
  if (Error err = Scripted(Op::Delete, name)) return err;
  values_.erase(std::string(name));
  return Error();
}

Result<std::string> MemorySecretProvider::GetSecret(const Ctx&, std::string_view name) {
  std::lock_guard lock(mu_);
  if (Error err = Scripted(Op::kGet, name)) return err;
  auto it = values_.find(std::string(name));
  // A missing name is not a scripted failure and still counts as a call.
  if (it == values_.end()) return secrets::ErrNotExist;
  return it->second;
}

Error MemorySecretProvider::SetSecret(const Ctx&, std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  if (Error err = Scripted(Op::kSet, name)) return err;
  values_[std::string(name)] = std::string(value);
  return Error();
}

void MemorySecretProvider::FailOn(Op op, const std::string& name, Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    failures_[{op, name}] = std::move(err);
  } else {
    failures_.erase({op, name});
  }
}

std::map<std::string, std::string> MemorySecretProvider::Contents() const {
  std::lock_guard lock(mu_);
  return values_;
}

int MemorySecretProvider::Calls(Op op, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find({op, name});
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace strova::testsupport
