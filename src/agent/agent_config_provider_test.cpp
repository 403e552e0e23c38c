/*
 * Tests the settings file that implAgentConfigProvider opens, by pointing LOCALAPPDATA at a
 * temporary folder and restoring the variable afterwards. The fixture reaches the SQLite database
 * behind a handle to read the migration version and row counts, and stats files to check their
 * modes. The cases cover a new file's owner-only modes and tightening an existing file. They also
 * cover two handles sharing the file while another process reads it, refusal of a FIFO or a link,
 * both outcomes of the second migration, errors passed back unchanged, a corrupt file left intact,
 * and secrets kept in a credential store under the temporary root.
 */
#include "agent/agent_config_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/data/directories.h"
#include "controlrpc/json_form.h"
#include "security/secrets/windows_credential_manager.h"
#include "sinkkit/config_provider.h"
#include "sinkkit/sqlite_database.h"
#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

namespace strova::agent {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  SettingsFileTest() {
    root_ = tmp_.path();
    // The previous value is saved so that the destructor can restore it, or unset the variable if
    // it was absent.
    if (const char* old = std::getenv("LOCALAPPDATA")) old_env_ = old;
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    dir_ = root_ + "/Strova Backup Agent";
    path_ = dir_ + "/config.sqlite";
  }
  ~SettingsFileTest() override {
    if (old_env_) {
      ::setenv("LOCALAPPDATA", old_env_->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
  }

  implAgentConfigProvider Provider() {
    Env env;
    // The credential store is placed under the temp root, so the secrets a test writes stay there.
    env.secrets = std::make_shared<secrets::WindowsCredentialManager>(
        platform::credentials::CredentialStore(root_ + "/credentials"));
    env.data_directory = data::GetDataDirectory;
    return implAgentConfigProvider(env);
  }

  std::unique_ptr<data::AgentConfig> Open() {
    auto [config, err] = Provider().CreateAgentConfig();
    EXPECT_FALSE(err) << err.Text();
    return std::move(config);
  }

  static sinkkit::SQLiteDatabase& Db(data::AgentConfig& config) {
    // A reference dynamic_cast throws std::bad_cast if the handle is backed by another provider,
    // so the test fails instead of reading the wrong object.
    return dynamic_cast<sinkkit::SQLiteConfigProvider&>(config.Provider()).Database();
  }

  static int64_t Version(data::AgentConfig& config) {
    // Starting at -1 keeps a query that scanned nothing from passing as a real version; ConfigRows
    // does the same.
    int64_t version = -1;
    Error err = Db(config).GetExecuter()
                    .QueryRow("SELECT value FROM version WHERE key = 'version'")
                    .Scan(&version);
    EXPECT_FALSE(err) << err.Text();
    return version;
  }

  static int64_t ConfigRows(data::AgentConfig& config) {
    int64_t n = -1;
    EXPECT_FALSE(Db(config).GetExecuter().QueryRow("SELECT count(*) FROM config").Scan(&n));
    return n;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masks off the file-type bits and keeps the permission, setuid, setgid and sticky bits, so
    // the result compares directly with octal modes.
    return st.st_mode & 07777;
  }

  // A settings file that has seen only the first migration.
  void CreateAtFirstMigration(std::optional<std::string> agent_id) {
    fs::create_directories(dir_);
    // Only the first script is applied, so the next Open still has the second migration to run.
    auto [db, err] = sinkkit::CreateSQLiteDatabase(path_, {ConfigMigrations()[0]});
    ASSERT_FALSE(err) << err.Text();
    if (agent_id) {
      ASSERT_FALSE(db->GetExecuter()
                       .Exec("REPLACE INTO config(key, value) VALUES($1, $2)", "agent_id", *agent_id)
                       .err);
    }
    ASSERT_FALSE(db->Close());
  }

  testsupport::TempDir tmp_{"strova-agent"};
  std::string root_, dir_, path_;
  std::optional<std::string> old_env_;
};

TEST_F(SettingsFileTest, NewDataDirectoryGetsAnOwnerOnlySettingsFile) {
  // With umask 022, defaults would be 0644 for the file and 0755 for the folder. The 0600 and 0700
  // expectations below show that the provider sets owner-only modes itself.
  mode_t old = ::umask(022);
  auto config = Open();
  ::umask(old);
  ASSERT_TRUE(config);
  EXPECT_EQ(Version(*config), 2);
  EXPECT_EQ(ConfigRows(*config), 0);
  auto [preserve, err] = config->GetPreserveAgentID();
  EXPECT_FALSE(err);
  EXPECT_FALSE(preserve);

  // A write makes sure the -wal file exists before its mode is checked.
  ASSERT_FALSE(config->SetRegistrationToken("secret"));
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(path_ + "-wal"), 0600u);
  EXPECT_FALSE(config->Close());
}

TEST_F(SettingsFileTest, ExistingFileLosesGroupAndOtherAccess) {
  fs::create_directories(dir_);
  testsupport::WriteFile(path_, "");
  // 0664 grants group write and other read; opening must cut the mode to 0600.
  ASSERT_EQ(::chmod(path_.c_str(), 0664), 0);
  auto config = Open();
  ASSERT_TRUE(config);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_FALSE(config->Close());
}

// Closing any descriptor of a file drops every POSIX lock the process holds
// on it. Were the file opened outside SQLite while handles are open, another
// process would find it unlocked, checkpoint it and delete its -wal file,
// and the open handles' later commits would vanish.
TEST_F(SettingsFileTest, WritesSurviveAnotherProcessReadingTheFile) {
  // The test is skipped, not failed, where the sqlite3 program is missing.
  if (!testsupport::HaveSqlite3()) GTEST_SKIP() << "the sqlite3 program is not installed";
  // What another process sees of the key "probe" (an administrator's
  // sqlite3, which checkpoints and removes the -wal file when it finds the
  // file unlocked as it closes).
  auto probe = [&] {
    return testsupport::Sqlite3Output(path_, "SELECT value FROM config WHERE key = 'probe';");
  };
  // The first probe opens and closes the file from another process while both handles are open.
  // The write after it must still be visible to the second probe.
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(probe(), "");
  ASSERT_FALSE(Db(*first).GetExecuter()
                   .Exec("REPLACE INTO config(key, value) VALUES ('probe', 'kept')")
                   .err);
  EXPECT_EQ(probe(), "kept\n");
  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(second->Close());
}

TEST_F(SettingsFileTest, FifoOrLinkAtTheFileIsRefused) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0700);
  // A FIFO at the file's path must make the open fail.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_TRUE(Provider().CreateAgentConfig().err);
  fs::remove(path_);
  const std::string victim = root_ + "/victim";
  testsupport::WriteFile(victim, "");
  fs::create_symlink(victim, path_);
  EXPECT_TRUE(Provider().CreateAgentConfig().err);
  // The target still being empty shows that nothing was written through the link.
  EXPECT_EQ(fs::file_size(victim), 0u);
}

TEST_F(SettingsFileTest, SecondMigrationMarksAnEnrolledAgent) {
  // An agent ID stored before the second migration makes that migration set the preserve flag.
  CreateAtFirstMigration("asset-1");
  auto config = Open();
  ASSERT_TRUE(config);
  EXPECT_EQ(Version(*config), 2);
  auto [preserve, err] = config->GetPreserveAgentID();
  EXPECT_FALSE(err);
  EXPECT_TRUE(preserve);
  EXPECT_EQ(config->GetAgentID().value, "asset-1");

  // Migrations never run twice: once reset, the mark stays away.
  ASSERT_FALSE(config->ResetPreserveAgentID());
  EXPECT_FALSE(config->Close());
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->GetPreserveAgentID().value);
  EXPECT_FALSE(again->Close());
}

TEST_F(SettingsFileTest, SecondMigrationLeavesANewAgentAlone) {
  // With no agent ID, the second migration adds no row.
  CreateAtFirstMigration(std::nullopt);
  auto config = Open();
  ASSERT_TRUE(config);
  EXPECT_EQ(Version(*config), 2);
  EXPECT_EQ(ConfigRows(*config), 0);
  EXPECT_FALSE(config->Close());
}

TEST_F(SettingsFileTest, HandlesShareTheFile) {
  auto writer = Open();
  auto reader = Open();
  ASSERT_TRUE(writer && reader);

  controlrpc::BackupPolicy policy;
  // A schedule and an inclusion give the policy content, so its JSON form can be compared after
  // the round trip through the file.
  policy.set_schedule(R"({"days":[1]})");
  policy.add_inclusions("\\home");
  ASSERT_FALSE(writer->SetBackupPolicy(policy));
  ASSERT_FALSE(writer->SetLastBackupID("b-1"));
  ASSERT_FALSE(writer->ResetLastBackupID());

  auto [stored, err] = reader->GetBackupPolicy();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(stored);
  EXPECT_EQ(controlrpc::PolicyToJson(*stored), controlrpc::PolicyToJson(policy));

  // The reset keeps the row, with an empty value.
  auto id = reader->GetLastBackupID();
  EXPECT_FALSE(id.err);
  EXPECT_EQ(id.value, "");
  std::string raw = "unset";
  EXPECT_FALSE(Db(*reader).GetExecuter()
                   .QueryRow("SELECT value FROM config WHERE key = 'last_backup_id'")
                   .Scan(&raw));
  EXPECT_EQ(raw, "");

  ASSERT_FALSE(writer->DeleteConfig());
  // DeleteConfig removes the rows, so the other handle now finds no value.
  EXPECT_TRUE(Is(reader->GetBackupPolicy().err, sinkkit::ErrConfigNoValue));
  EXPECT_EQ(Version(*reader), 2);  // the version table stays
  EXPECT_FALSE(writer->Close());
  EXPECT_FALSE(reader->Close());
}

TEST_F(SettingsFileTest, OpeningErrorsComeBackUnchanged) {
  ::setenv("LOCALAPPDATA", "", 1);
  auto [config, err] = Provider().CreateAgentConfig();
  EXPECT_EQ(err.Text(), "LOCALAPPDATA environment variable not set");
  EXPECT_FALSE(config);
}

TEST_F(SettingsFileTest, ACorruptFileFailsAndIsKept) {
  fs::create_directories(dir_);
  // 4096 bytes of 'x' are not a valid database, so the open fails. The last check shows the file
  // was neither rewritten nor removed.
  const std::string junk(4096, 'x');
  testsupport::WriteFile(path_, junk);
  auto [config, err] = Provider().CreateAgentConfig();
  EXPECT_TRUE(err);
  EXPECT_FALSE(config);
  EXPECT_EQ(testsupport::ReadAll(path_), junk);
}

TEST_F(SettingsFileTest, SecretsGoToTheCredentialStore) {
  const std::string store = root_ + "/credentials";
  auto [secrets, err] = Provider().CreateAgentSecrets();
  ASSERT_FALSE(err);
  ASSERT_TRUE(secrets);
  ASSERT_FALSE(secrets->SetAgentID("asset-7"));
  // A handle from a second provider reads the ID the first one wrote, so the value lives in the
  // store, not in the handle.
  auto [other, err2] = Provider().CreateAgentSecrets();
  ASSERT_FALSE(err2);
  EXPECT_EQ(other->GetAgentID().value, "asset-7");
  EXPECT_FALSE(fs::is_empty(store));
  EXPECT_FALSE(secrets->Close());
  EXPECT_FALSE(other->Close());
}

}  // namespace
}  // namespace strova::agent
