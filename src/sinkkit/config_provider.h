// Text settings under text keys. The agent's settings database and each
// volume's tree database keep theirs in a table `config` (key TEXT NOT NULL
// UNIQUE, value TEXT NOT NULL), created by their own migrations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "sinkkit/sqlite_database.h"

namespace strova::sinkkit {

// GetValue of a key that is not stored. Compare with Is().
extern const Error ErrConfigNoValue;

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual Error Close() = 0;
  // Removes every key.
  virtual Error DeleteConfig() = 0;
  // Removing an absent key is no error.
  virtual Error DeleteValue(std::string_view key) = 0;
  // The stored value (an empty text is a value); ErrConfigNoValue when the
  // key is absent.
  virtual Result<std::string> GetValue(std::string_view key) = 0;
  // Inserts or replaces.
  virtual Error SetValue(std::string_view key, std::string_view value) = 0;
};

// The table `config` of an SQLite database. Every statement runs through the
// database's current executer, so it joins the database's open transaction.
// Owns the database; one thread at a time.
class SQLiteConfigProvider : public ConfigProvider {
 public:
  explicit SQLiteConfigProvider(std::unique_ptr<SQLiteDatabase> db) : db_(std::move(db)) {}

  Error Close() override { return db_->Close(); }
  Error DeleteConfig() override;
  Error DeleteValue(std::string_view key) override;
  Result<std::string> GetValue(std::string_view key) override;
  Error SetValue(std::string_view key, std::string_view value) override;

  Error StartTransaction() { return db_->StartTransaction(); }
  Error CommitTransaction() { return db_->CommitTransaction(); }
  Error RollbackTransaction() { return db_->RollbackTransaction(); }
  Error WithTransaction(const std::function<Error()>& action) {
    return db_->WithTransaction(action);
  }

  // For owners that run statements of their own on the same handle.
  SQLiteDatabase& Database() { return *db_; }

 private:
  std::unique_ptr<SQLiteDatabase> db_;
};

}  // namespace strova::sinkkit
