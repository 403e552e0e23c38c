#include "security/secrets/secret_provider.h"

#include <gtest/gtest.h>

#include "testsupport/fakes/memory_secret_provider.h"

namespace strova::secrets {
namespace {

using testsupport::MemorySecretProvider;
using Op = MemorySecretProvider::Op;

TEST(GetOrCreateSecretTest, CreatesOnceThenReads) {
  MemorySecretProvider store;
  int made = 0;
  auto create = [&]() -> Result<std::string> {
    ++made;
    return std::string("v") + std::to_string(made);
  };
  auto first = GetOrCreateSecret(Background(), store, "n", create);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.value, "v1");
  auto second = GetOrCreateSecret(Background(), store, "n", create);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.value, "v1");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(store.Contents().at("n"), "v1");
}

TEST(GetOrCreateSecretTest, Failures) {
  const Error read_failed = Error::New("read failed");
  const Error create_failed = Error::New("create failed");
  const Error store_failed = Error::New("store failed");
  struct Case {
    std::string name;
    Error get_err, set_err;
    bool creator_fails;
    Error want;
    int want_creations;
  } cases[] = {
      {"read failure is returned and nothing created", read_failed, {}, false, read_failed, 0},
      {"creator failure stores nothing", {}, {}, true, create_failed, 1},
      {"store failure drops the value", {}, store_failed, false, store_failed, 1},
  };
  for (const auto& c : cases) {
    MemorySecretProvider store;
    store.FailOn(Op::kGet, "n", c.get_err);
    store.FailOn(Op::kSet, "n", c.set_err);
    int made = 0;
    auto [value, err] = GetOrCreateSecret(Background(), store, "n", [&]() -> Result<std::string> {
      ++made;
      if (c.creator_fails) return create_failed;
      return std::string("new");
    });
    EXPECT_TRUE(err.SameAs(c.want)) << c.name << ": " << err.Text();
    EXPECT_EQ(value, "") << c.name;
    EXPECT_EQ(made, c.want_creations) << c.name;
    EXPECT_TRUE(store.Contents().empty()) << c.name;
  }
}

}  // namespace
}  // namespace strova::secrets
