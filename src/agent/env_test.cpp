#include "agent/env.h"

#include <gtest/gtest.h>

#include "platform/registry/registry.h"

namespace strova::agent {
namespace {

// The machine's record fills every field, so no user meets an empty one.
TEST(ProductionEnvTest, FillsEveryField) {
  Env env = ProductionEnv();
  EXPECT_TRUE(env.Volumes);
  EXPECT_TRUE(env.snapshots);
  EXPECT_TRUE(env.open_tree_database);
  EXPECT_TRUE(env.secrets);
  EXPECT_EQ(env.registry_root, platform::registry::kDefaultRoot);
  ASSERT_TRUE(env.now);
  const Time before = Time::Now();
  EXPECT_GE(env.now(), before);
}

TEST(EnvTest, SnapshotReaderWithoutPlatformFails) {
  Env env;
  auto [reader, err] = env.OpenSnapshotReader("/");
  EXPECT_TRUE(err);
  EXPECT_FALSE(reader);
}

}  // namespace
}  // namespace strova::agent
