#include "agent/data/agent_secrets.h"

namespace strova::data {

Result<std::string> AgentSecrets::GetAgentID() {
  return provider_->GetSecret(Background(), kAgentIDSecret);
}
Error AgentSecrets::SetAgentID(std::string_view id) {
  return provider_->SetSecret(Background(), kAgentIDSecret, id);
}
Error AgentSecrets::DeleteAgentID() { return provider_->DeleteSecret(Background(), kAgentIDSecret); }

Result<security::RsaPrivateKey> AgentSecrets::GetPrivateKey() {
  auto [text, err] = secrets::GetOrCreateSecret(
      Background(), *provider_, kPrivateKeySecret, []() -> Result<std::string> {
        auto [key, gerr] = security::GenerateRsaPrivateKey();
        if (gerr) return gerr;
        return security::EncodeRsaPrivateKey(key);
      });
  if (err) return err;
  return security::DecodeRsaPrivateKey(text);
}

Error AgentSecrets::DeletePrivateKey() {
  return provider_->DeleteSecret(Background(), kPrivateKeySecret);
}

Result<std::string> AgentSecrets::GetCustomerEncryptionKey() {
  return provider_->GetSecret(Background(), kCustomerEncryptionKeySecret);
}
Error AgentSecrets::SetCustomerEncryptionKey(std::string_view key) {
  return provider_->SetSecret(Background(), kCustomerEncryptionKeySecret, key);
}
Error AgentSecrets::DeleteCustomerEncryptionKey() {
  return provider_->DeleteSecret(Background(), kCustomerEncryptionKeySecret);
}

Result<std::string> AgentSecrets::GetStrovaEncryptionKey() {
  return provider_->GetSecret(Background(), kStrovaEncryptionKeySecret);
}
Error AgentSecrets::SetStrovaEncryptionKey(std::string_view key) {
  return provider_->SetSecret(Background(), kStrovaEncryptionKeySecret, key);
}
Error AgentSecrets::DeleteStrovaEncryptionKey() {
  return provider_->DeleteSecret(Background(), kStrovaEncryptionKeySecret);
}

Error AgentSecrets::RemoveKeys() {
  if (Error err = DeletePrivateKey()) return err;
  if (Error err = DeleteCustomerEncryptionKey()) return err;
  return DeleteStrovaEncryptionKey();
}

Result<EncryptionKey> AgentSecrets::GetEncryptionKey() {
  auto customer = GetCustomerEncryptionKey();
  if (customer.Ok()) return EncryptionKey{std::move(customer.value), true};
  if (!Is(customer.err, secrets::ErrNotExist)) return customer.err;
  auto issued = GetStrovaEncryptionKey();
  if (!issued.Ok()) return issued.err;
  return EncryptionKey{std::move(issued.value), false};
}

}  // namespace strova::data
