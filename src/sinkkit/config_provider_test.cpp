/*
 * Runs SQLiteConfigProvider against a fresh SQLite file in a temporary directory, covering values,
 * deletion, transactions and a broken table.
 */
#include "sinkkit/config_provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testsupport/temp_dir.h"

namespace strova::sinkkit {
namespace {

namespace fs = std::filesystem;

class SQLiteConfigProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The only migration creates the config table with the schema the header describes.
    auto [db, err] = CreateSQLiteDatabase((fs::path(dir_) / "config.sqlite").string(),
                                          {"CREATE TABLE config (\n\t\tkey TEXT NOT NULL UNIQUE,\n\t\tvalue TEXT NOT NULL);"});
    ASSERT_FALSE(err) << err.Text();
    provider_ = std::make_unique<SQLiteConfigProvider>(std::move(db));
  }
  void TearDown() override { provider_.reset(); }

  testsupport::TempDir tmp_{"config-test"};
  std::string dir_;
  std::unique_ptr<SQLiteConfigProvider> provider_;
};

TEST_F(SQLiteConfigProviderTest, Values) {
  ConfigProvider& p = *provider_;
  EXPECT_TRUE(Is(p.GetValue("agent_id").err, ErrConfigNoValue));
  EXPECT_EQ(ErrConfigNoValue.Text(), "value is not presented in the config");

  ASSERT_FALSE(p.SetValue("agent_id", "a-1"));
  // The second SetValue replaces the first, so agent_id reads back a-2.
  ASSERT_FALSE(p.SetValue("agent_id", "a-2"));
  ASSERT_FALSE(p.SetValue("last_backup_id", ""));
  EXPECT_EQ(p.GetValue("agent_id").value, "a-2");
  auto empty = p.GetValue("last_backup_id");
  EXPECT_FALSE(empty.err) << "a stored empty text is a value";
  EXPECT_EQ(empty.value, "");

  EXPECT_FALSE(p.DeleteValue("agent_id"));
  // Deleting an already absent key is still no error.
  EXPECT_FALSE(p.DeleteValue("agent_id"));
  EXPECT_TRUE(Is(p.GetValue("agent_id").err, ErrConfigNoValue));

  ASSERT_FALSE(p.SetValue("x", "1"));
  // DeleteConfig clears every key, including the empty-valued last_backup_id.
  EXPECT_FALSE(p.DeleteConfig());
  EXPECT_TRUE(Is(p.GetValue("x").err, ErrConfigNoValue));
  EXPECT_TRUE(Is(p.GetValue("last_backup_id").err, ErrConfigNoValue));
}

// The rollback discards the SetValue, which shows the provider's statements joined the open
// transaction.
TEST_F(SQLiteConfigProviderTest, JoinsOpenTransaction) {
  ASSERT_FALSE(provider_->StartTransaction());
  ASSERT_FALSE(provider_->SetValue("migrate_hash", "true"));
  ASSERT_FALSE(provider_->RollbackTransaction());
  EXPECT_TRUE(Is(provider_->GetValue("migrate_hash").err, ErrConfigNoValue));
}

TEST_F(SQLiteConfigProviderTest, StoreErrorIsNotAbsence) {
  // Without the table the query fails with an error other than no rows, which must not read as an
  // absent key.
  ASSERT_FALSE(provider_->Database().GetExecuter().Exec("DROP TABLE config").err);
  auto r = provider_->GetValue("agent_id");
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(Is(r.err, ErrConfigNoValue));
  EXPECT_FALSE(provider_->Close());
  // Once closed, the database refuses further statements.
  EXPECT_TRUE(provider_->SetValue("a", "b"));
}

}  // namespace
}  // namespace strova::sinkkit
