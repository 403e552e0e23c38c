/*
 * Runs each config statement through the database's current executer with the key and value bound
 * as parameters.
 */
#include "sinkkit/config_provider.h"

namespace strova::sinkkit {

const Error ErrConfigNoValue = Error::New("value is not presented in the config");

Error SQLiteConfigProvider::DeleteConfig() {
  return db_->GetExecuter().Exec("DELETE FROM config").err;
}

Error SQLiteConfigProvider::DeleteValue(std::string_view key) {
  return db_->GetExecuter().Exec("DELETE FROM config WHERE key = $1", key).err;
}

Result<std::string> SQLiteConfigProvider::GetValue(std::string_view key) {
  std::string value;
  Error err = db_->GetExecuter().QueryRow("SELECT value FROM config WHERE key = $1", key).Scan(&value);
  // A missing row becomes ErrConfigNoValue; any other failure passes through, so a broken store is
  // not mistaken for absence.
  if (Is(err, kErrNoRows)) return ErrConfigNoValue;
  if (err) return err;
  return value;
}

Error SQLiteConfigProvider::SetValue(std::string_view key, std::string_view value) {
  // REPLACE relies on the table's UNIQUE key to overwrite an existing row.
  return db_->GetExecuter().Exec("REPLACE INTO config(key, value) VALUES($1, $2)", key, value).err;
}

}  // namespace strova::sinkkit
