#include "agent/data/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace strova::data {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope and restores it afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using testsupport::TempDir;
using testsupport::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DataDirectory, MissingOrEmptyVariableFails) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvVar env("LOCALAPPDATA", value);
    auto [dir, err] = GetDataDirectory();
    EXPECT_EQ(err.Text(), "LOCALAPPDATA environment variable not set");
    EXPECT_EQ(dir, "");
  }
}

TEST(DataDirectory, CreatesOwnerOnlyFoldersWhateverTheUmask) {
  TempDir tmp;
  EnvVar env("LOCALAPPDATA", tmp.path() + "/a/b/");
  mode_t old = ::umask(0277);  // would leave the owner without write access
  auto [dir, err] = GetDataDirectory();
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(dir, tmp.path() + "/a/b/Strova Backup Agent");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(tmp.path() + "/a"), 0700u);

  // A second call finds it and makes it owner-only again: a folder widened
  // since would let others rename or delete the agent's files.
  for (mode_t wide : {0750, 0777}) {
    ASSERT_EQ(::chmod(dir.c_str(), wide), 0);
    auto again = GetDataDirectory();
    EXPECT_FALSE(again.err);
    EXPECT_EQ(again.value, dir);
    EXPECT_EQ(ModeOf(dir), 0700u) << wide;
  }
}

TEST(DataDirectory, AFileInTheWayFails) {
  TempDir tmp;
  WriteFile(tmp.path() + "/file", "x");
  EnvVar env("LOCALAPPDATA", tmp.path() + "/file");
  auto [dir, err] = GetDataDirectory();
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to create data directory - mkdir ", 0), 0u) << err.Text();
  EXPECT_EQ(dir, "");
}

TEST(EventLogDirectory, FromSystemRoot) {
  {
    EnvVar env("SystemRoot", std::nullopt);
    EXPECT_EQ(GetWinEvtLogsDirectory().err.Text(), "systemroot environment variable not set");
  }
  {
    EnvVar env("SystemRoot", "");
    EXPECT_EQ(GetWinEvtLogsDirectory().err.Text(), "systemroot environment variable not set");
  }
  {
    EnvVar env("SystemRoot", "/nonexistent/win");
    auto [dir, err] = GetWinEvtLogsDirectory();
    EXPECT_FALSE(err);
    EXPECT_EQ(dir, "/nonexistent/win/System32/winevt/Logs");
    EXPECT_FALSE(fs::exists("/nonexistent/win"));
  }
}

}  // namespace
}  // namespace strova::data
