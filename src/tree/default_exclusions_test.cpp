/*
 * Tests GetDefaultVolumeExclusions against a registry laid out as folders under a temporary root.
 * Each value is written as a file named after the value, whose first line gives its type and whose
 * other lines are its strings. The fixture captures the log so warnings can be compared as flat
 * text. The tests pin the order of the built-in list, the rewriting of system strings placed
 * before the built-ins, the skipping of entries with unset or empty variables, and that an
 * unreadable system list still yields the built-ins alongside an error.
 */
#include "tree/default_exclusions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/registry/registry.h"
#include "log/log.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace strova::tree {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::registry;

class DefaultExclusionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // Mirrors kFilesNotToBackupKey under an HKEY_LOCAL_MACHINE folder, so passing root_ as
    // registry_root finds these values.
    key_dir_ = root_ / "HKEY_LOCAL_MACHINE" / "SYSTEM" / "CurrentControlSet" / "Control" /
              "BackupRestore" / "FilesNotToBackup";
  }
  void TearDown() override {
    // setenv is process-wide, so variables a test sets are removed here; otherwise they would leak
    // into later tests in the same run.
    for (const char* name : {"STROVA_TEST_SYSTEM_ROOT", "STROVA_TEST_EMPTY"}) unsetenv(name);
  }
  void WriteValue(const std::string& name, const std::string& content) {
    testsupport::WriteFile(key_dir_ / name, content);
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    // Flat renders a record as its message followed by its fields, e.g. "... entry B wrong type
    // type 1".
    for (const auto& r : log_.Records()) out.push_back(r.Flat());
    return out;
  }
  // The first list is taken by value so a braced list can be passed and extended in place.
  static std::vector<std::string> Concat(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  testsupport::TempDir tmp_{"exclusions-test"};
  fs::path root_, key_dir_;
  testsupport::LogCapture log_;
};

TEST_F(DefaultExclusionsTest, BuiltInListOrder) {
  const auto& list = BuiltInVolumeExclusions();
  // The count pins the whole list: an insertion anywhere moves every index checked below it.
  ASSERT_EQ(list.size(), 55u);
  EXPECT_EQ(list[0], R"(*\pagefile.sys)");
  EXPECT_EQ(list[2], R"(*\swapfile.sys)");
  EXPECT_EQ(list[3], R"(*\Users\*\AppData\Local\Google\Chrome\User Data\Default\Cache)");
  EXPECT_EQ(list[13],
            R"(*\Users\*\AppData\Local\Google\Chrome\User Data\Default\Shared Proto Resources)");
  EXPECT_EQ(list[14], R"(*\Users\*\AppData\Local\Microsoft\Edge\User Data\Default\Cache)");
  EXPECT_EQ(list[24],
            R"(*\Users\*\AppData\Local\Microsoft\Edge\User Data\Default\Shared Proto Resources)");
  EXPECT_EQ(list[25], R"(*\Users\*\AppData\Local\Microsoft\Windows\INetCache)");
  EXPECT_EQ(list[49], R"(*\ProgramData\Microsoft\Windows Defender\Scans\mpcache*)");
  // The agent's own database files and corrupt copies are the last five entries.
  EXPECT_EQ(list[50], R"(*\.strova\tracking.sqlite)");
  EXPECT_EQ(list[51], R"(*\.strova\tracking.sqlite-wal)");
  EXPECT_EQ(list[52], R"(*\.strova\tracking.sqlite-shm)");
  EXPECT_EQ(list[53], R"(*\.strova\tracking.sqlite.corrupt-*)");
  EXPECT_EQ(list[54], R"(*\.strova.corrupt-*)");
}

TEST_F(DefaultExclusionsTest, RewritesSystemListBeforeBuiltIns) {
  setenv("STROVA_TEST_SYSTEM_ROOT", R"(C:\Windows)", 1);
  // The expected result keeps the values in the order A, B, C and each value's strings in the
  // order written.
  WriteValue("A first",
             "REG_MULTI_SZ\n"
             "\\Pagefile.sys\n"
             "%STROVA_TEST_SYSTEM_ROOT%\\foo /s\n"
             "%UserProfile%\\Downloads\\* /s\n"
             "\\keep /S\n"
             "\\100%\n"
             "\\x%%y\n");
  // A REG_SZ value is dropped with a single warning and does not stop the rest of the list.
  WriteValue("B wrong type", "REG_SZ\n\\x\n");
  WriteValue("C second", "REG_MULTI_SZ\nrelative\\path\n");

  auto [list, err] = GetDefaultVolumeExclusions(root_.string());
  ASSERT_TRUE(err.Ok()) << err.Text();
  const std::vector<std::string> from_system = {
      R"(*\Pagefile.sys)",  // made absolute at any depth
      R"(C:\Windows\foo)",  // variable expanded, " /s" removed
      R"(*\Users\*\Downloads\*)",
      R"(*\keep /S)",  // only " /s" in this letter case is removed
      R"(*\100%)",     // a lone "%" or "%%" names no variable
      R"(*\x%%y)",
      R"(relative\path)",
  };
  EXPECT_EQ(list, Concat(from_system, BuiltInVolumeExclusions()));
  EXPECT_EQ(
      Warnings(),
      (std::vector<std::string>{"Unexpected type for registry key entry B wrong type type 1"}));
}

// An unset variable would leave "*\*" behind: every path of every volume.
TEST_F(DefaultExclusionsTest, EntryWithUnsetVariableIsSkipped) {
  // Unset explicitly so a variable of that name in the host's environment cannot change the
  // result.
  unsetenv("STROVA_TEST_UNSET");
  // An empty value is treated like an unset one; TearDown clears it.
  setenv("STROVA_TEST_EMPTY", "", 1);
  WriteValue("Temp",
             "REG_MULTI_SZ\n"
             "%STROVA_TEST_UNSET%\\* /s\n"
             "%STROVA_TEST_EMPTY%\\*\n"
             "\\kept\n");
  auto [list, err] = GetDefaultVolumeExclusions(root_.string());
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(list, Concat({R"(*\kept)"}, BuiltInVolumeExclusions()));
  auto w = Warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            "Skipping exclusion with unset environment variable entry Temp pattern "
            "%STROVA_TEST_UNSET%\\* /s variable STROVA_TEST_UNSET");
  EXPECT_EQ(w[1],
            "Skipping exclusion with unset environment variable entry Temp pattern "
            "%STROVA_TEST_EMPTY%\\* variable STROVA_TEST_EMPTY");
}

// The agent's own database and the other built-in paths stay excluded when the
// system's list cannot be read.
TEST_F(DefaultExclusionsTest, UnreadableSystemListKeepsBuiltIns) {
  // No registry at all (a Linux host) is an empty system list and no warning.
  auto missing = GetDefaultVolumeExclusions((root_ / "no-registry").string());
  EXPECT_TRUE(missing.Ok()) << missing.err.Text();
  EXPECT_EQ(missing.value, BuiltInVolumeExclusions());
  EXPECT_TRUE(Warnings().empty());

  WriteValue("A good", "REG_MULTI_SZ\n\\fine\n");
  // Without a type line this value cannot be read, which is an error other than ErrNotExist,
  // unlike the missing registry above.
  WriteValue("B bad", "garbage\n");
  auto unreadable = GetDefaultVolumeExclusions(root_.string());
  EXPECT_FALSE(unreadable.Ok());
  EXPECT_FALSE(Is(unreadable.err, registry::ErrNotExist)) << unreadable.err.Text();
  // Although "A good" is readable, its "*\fine" is not in the result: on error the list is exactly
  // the built-ins.
  EXPECT_EQ(unreadable.value, BuiltInVolumeExclusions());

  // Removing the bad value shows that the same root then reads normally.
  fs::remove(key_dir_ / "B bad");
  auto readable = GetDefaultVolumeExclusions(root_.string());
  EXPECT_TRUE(readable.Ok()) << readable.err.Text();
  EXPECT_EQ(readable.value, Concat({R"(*\fine)"}, BuiltInVolumeExclusions()));
}

}  // namespace
}  // namespace strova::tree
