#include "agent/agent_config_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/data/directories.h"
#include "sinkkit/config_provider.h"
#include "sinkkit/sqlite_database.h"

namespace strova::agent {

namespace {

// Creates the file owner-only (0600) before SQLite does: SQLite would use
// 0644 minus the umask, and gives its -wal and -shm companions the main
// file's mode. An existing file loses its group and other bits.
Error RestrictToOwner(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The umask may have taken owner bits away.
    Error err;
    if (::fchmod(fd, 0600) != 0) err = Error::FromErrno(errno, "chmod " + path + ": ");
    ::close(fd);
    return err;
  }
  if (errno != EEXIST) return Error::FromErrno(errno, "open " + path + ": ");
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path + ": ");
  Error err;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = Error::FromErrno(errno, "stat " + path + ": ");
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    err = Error::FromErrno(errno, "chmod " + path + ": ");
  }
  ::close(fd);
  return err;
}

}  // namespace

const std::vector<std::string>& ConfigMigrations() {
  // The second script is written with single-quoted literals: SQLite's
  // reading of double-quoted words as texts is a build option.
  static const std::vector<std::string> scripts = {
      "CREATE TABLE config (\n\t\tkey TEXT NOT NULL UNIQUE,\n\t\tvalue TEXT NOT NULL);",
      "REPLACE INTO config (key, value)\n\t\t\tSELECT 'preserve_agent_id', 'true'\n"
      "\t\t\tWHERE EXISTS (SELECT 1 FROM config WHERE key = 'agent_id');",
  };
  return scripts;
}

Result<std::unique_ptr<data::AgentConfig>> implAgentConfigProvider::CreateAgentConfig() {
  auto [dir, err] = data::GetDataDirectory();
  if (err) return err;
  std::string path = dir + "/" + std::string(CONFIG_FILE_NAME);
  if (Error perr = RestrictToOwner(path)) return perr;
  auto [db, dberr] = sinkkit::CreateSQLiteDatabase(path, ConfigMigrations());
  if (dberr) return dberr;
  return std::make_unique<data::AgentConfig>(
      std::make_unique<sinkkit::SQLiteConfigProvider>(std::move(db)));
}

Result<std::unique_ptr<data::AgentSecrets>> implAgentConfigProvider::CreateAgentSecrets() {
  return std::make_unique<data::AgentSecrets>(secrets_);
}

}  // namespace strova::agent
