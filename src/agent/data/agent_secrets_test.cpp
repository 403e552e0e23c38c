#include "agent/data/agent_secrets.h"

#include <gtest/gtest.h>

#include "testsupport/fakes/memory_secret_provider.h"

namespace strova::data {
namespace {

using testsupport::MemorySecretProvider;
using Op = MemorySecretProvider::Op;

TEST(AgentSecretsTest, GetEncryptionKey) {
  const Error read_failed = Error::New("read failed");
  struct Case {
    std::string name;
    const char* customer;  // null: absent
    const char* issued;
    Error customer_err;
    std::string want_key;
    bool want_customer;
    Error want_err;  // empty: success; ErrNotExist or read_failed
  } cases[] = {
      {"both", "cust", "issued", {}, "cust", true, {}},
      {"only issued", nullptr, "issued", {}, "issued", false, {}},
      {"neither", nullptr, nullptr, {}, "", false, secrets::ErrNotExist},
      {"customer read fails", nullptr, "issued", read_failed, "", false, read_failed},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemorySecretProvider>();
    const Ctx ctx = Background();
    if (c.customer) {
      ASSERT_FALSE(store->SetSecret(ctx, kCustomerEncryptionKeySecret, c.customer));
    }
    if (c.issued) {
      ASSERT_FALSE(store->SetSecret(ctx, kStrovaEncryptionKeySecret, c.issued));
    }
    store->FailOn(Op::kGet, std::string(kCustomerEncryptionKeySecret), c.customer_err);
    AgentSecrets s(store);
    auto [key, err] = s.GetEncryptionKey();
    EXPECT_EQ(key.key, c.want_key) << c.name;
    EXPECT_EQ(key.customer_managed, c.want_customer) << c.name;
    if (c.want_err) {
      EXPECT_TRUE(Is(err, c.want_err)) << c.name << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
    if (c.customer_err) {
      EXPECT_EQ(store->Calls(Op::kGet, std::string(kStrovaEncryptionKeySecret)), 0) << c.name;
    }
  }
}

TEST(AgentSecretsTest, RemoveKeysKeepsIdentifierAndStopsAtFirstFailure) {
  const Ctx ctx = Background();
  {
    auto store = std::make_shared<MemorySecretProvider>();
    ASSERT_FALSE(store->SetSecret(ctx, kAgentIDSecret, "agent"));
    ASSERT_FALSE(store->SetSecret(ctx, kCustomerEncryptionKeySecret, "cust"));
    EXPECT_FALSE(AgentSecrets(store).RemoveKeys());
    auto left = store->Contents();
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(left[std::string(kAgentIDSecret)], "agent");
  }
  {
    auto store = std::make_shared<MemorySecretProvider>();
    ASSERT_FALSE(store->SetSecret(ctx, kCustomerEncryptionKeySecret, "cust"));
    ASSERT_FALSE(store->SetSecret(ctx, kStrovaEncryptionKeySecret, "issued"));
    const Error failed = Error::New("delete failed");
    store->FailOn(Op::Delete, std::string(kCustomerEncryptionKeySecret), failed);
    EXPECT_TRUE(AgentSecrets(store).RemoveKeys().SameAs(failed));
    EXPECT_EQ(store->Contents().size(), 2u);
  }
}

TEST(AgentSecretsTest, PrivateKeyIsCreatedOnceAndKept) {
  auto store = std::make_shared<MemorySecretProvider>();
  AgentSecrets s(store);
  auto [first, err] = s.GetPrivateKey();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(first.Bits(), 3072);
  const std::string stored = store->Contents().at(std::string(kPrivateKeySecret));
  EXPECT_TRUE(stored.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto [second, err2] = AgentSecrets(store).GetPrivateKey();
  ASSERT_FALSE(err2);
  EXPECT_TRUE(first == second);

  ASSERT_FALSE(s.DeletePrivateKey());
  EXPECT_EQ(store->Contents().count(std::string(kPrivateKeySecret)), 0u);
}

TEST(AgentSecretsTest, UndecodablePrivateKeyIsLeftInPlace) {
  auto store = std::make_shared<MemorySecretProvider>();
  ASSERT_FALSE(store->SetSecret(Background(), kPrivateKeySecret, "not a key"));
  auto [key, err] = AgentSecrets(store).GetPrivateKey();
  EXPECT_EQ(err.Text(), "failed to get first PEM block");
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(store->Contents().at(std::string(kPrivateKeySecret)), "not a key");
  EXPECT_EQ(store->Calls(Op::kSet, std::string(kPrivateKeySecret)), 1);
}

}  // namespace
}  // namespace strova::data
