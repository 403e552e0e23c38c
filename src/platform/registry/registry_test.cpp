/*
 * Exercises Key against a registry built under a temporary root: each fixture test writes value
 * files into the FilesNotToBackup folder, opens the key by its backslash path and checks listing,
 * MULTI_SZ parsing, type reporting, absent keys and values, and the cases that must be errors
 * rather than absence.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::registry {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey =
    "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    key_dir_ = root_ / "HKEY_LOCAL_MACHINE" / "SYSTEM" / "CurrentControlSet" / "Control" /
              "BackupRestore" / "FilesNotToBackup";
  }
  Result<Key> Open(std::string_view path) { return Key::OpenLocalMachine(root_.string(), path); }
  void WriteValue(const std::string& name, const std::string& content) {
    testsupport::WriteFile(key_dir_ / name, content);
  }
  testsupport::TempDir tmp_{"registry-test"};
  fs::path root_, key_dir_;
};

TEST_F(RegistryTest, ReadsMultiStringValuesInNameOrder) {
  WriteValue("Temporary files", "REG_MULTI_SZ\n%TEMP%\\* /s\n\\Pagefile.sys\n");
  WriteValue("Agent", "REG_MULTI_SZ\nno final line feed");
  WriteValue("Empty", "REG_MULTI_SZ\n");
  WriteValue("Blank lines", "REG_MULTI_SZ\na\n\nb\n");
  // A subfolder is a subkey, so it must not show among the value names.
  fs::create_directories(key_dir_ / "Subkey");

  auto [key, err] = Open(kKey);
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto [names, names_err] = key.ReadValueNames();
  ASSERT_TRUE(names_err.Ok()) << names_err.Text();
  // Byte-wise order, not the order the files were written in.
  EXPECT_EQ(names, (std::vector<std::string>{"Agent", "Blank lines", "Empty", "Temporary files"}));

  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // A trailing line feed adds no string, a missing one loses none, and an empty line is an empty
  // string.
  const Case cases[] = {
      {"Temporary files", {"%TEMP%\\* /s", "\\Pagefile.sys"}},
      {"Agent", {"no final line feed"}},
      {"Empty", {}},
      {"Blank lines", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    auto [value, value_err] = key.GetStringsValue(c.name);
    ASSERT_TRUE(value_err.Ok()) << c.name << ": " << value_err.Text();
    EXPECT_EQ(value.type, MULTI_SZ);
    EXPECT_EQ(value.strings, c.want) << c.name;
  }
}

TEST_F(RegistryTest, ValueOfAnotherTypeReportsItsType) {
  WriteValue("Single", "REG_SZ\n\\foo\n");
  WriteValue("Number", "REG_DWORD\n1\n");
  auto [key, err] = Open(kKey);
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto single = key.GetStringsValue("Single");
  EXPECT_TRUE(Is(single.err, kErrUnexpectedType));
  // The type comes back along with the error, so a caller can tell which type it met.
  EXPECT_EQ(single.value.type, SZ);
  auto number = key.GetStringsValue("Number");
  EXPECT_TRUE(Is(number.err, kErrUnexpectedType));
  EXPECT_EQ(number.value.type, DWORD);
}

// No registry on the machine, no key, or a path through a value file: an
// empty key, so readers of a system list see an empty list and no error.
TEST_F(RegistryTest, AbsentKeyIsEmptyAndAbsentValueIsNotExist) {
  WriteValue("Agent", "REG_MULTI_SZ\nx\n");
  // A missing root fails with ENOENT, a missing key does too, and a path through the value file
  // Agent fails with ENOTDIR; all three open as empty keys.
  const std::pair<std::string, std::string> cases[] = {
      {(root_ / "no-registry").string(), std::string(kKey)},
      {root_.string(), "SOFTWARE\\Nothing"},
      {root_.string(), std::string(kKey) + "\\Agent"},
  };
  for (const auto& [where, path] : cases) {
    auto [key, err] = Key::OpenLocalMachine(where, path);
    ASSERT_TRUE(err.Ok()) << path << ": " << err.Text();
    auto [names, names_err] = key.ReadValueNames();
    EXPECT_TRUE(names_err.Ok()) << path << ": " << names_err.Text();
    EXPECT_TRUE(names.empty()) << path;
    auto value = key.GetStringsValue("Agent");
    EXPECT_TRUE(Is(value.err, ErrNotExist)) << path << ": " << value.err.Text();
    EXPECT_EQ(CodeOf(value.err), 2);
  }

  auto [key, err] = Open(kKey);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_TRUE(Is(key.GetStringsValue("Nothing").err, ErrNotExist));
  // A default-constructed Key was never opened, so listing it is an error rather than an empty
  // list.
  EXPECT_FALSE(Key().ReadValueNames().Ok());
}

TEST_F(RegistryTest, UnreadableKeysAndValuesAreErrors) {
  // Invalid paths never reach outside the root.
  for (std::string_view path : {"SYSTEM\\..\\..", "SYSTEM\\\\x", "", "a/b", "\\SYSTEM"}) {
    // Each path is refused by the part checks: ".." parts, an empty part between two backslashes,
    // an empty path, a "/" inside a part and a leading backslash.
    auto r = Open(path);
    EXPECT_FALSE(r.Ok()) << path;
    EXPECT_FALSE(Is(r.err, ErrNotExist)) << path;
  }

  // A key that cannot be opened (a link loop) is not an absent key.
  fs::create_directories(key_dir_.parent_path());
  // A link to itself makes the open fail with ELOOP, which is not mapped to ErrNotExist.
  fs::create_symlink(key_dir_, key_dir_);
  auto loop = Open(kKey);
  EXPECT_FALSE(loop.Ok());
  EXPECT_FALSE(Is(loop.err, ErrNotExist)) << loop.err.Text();
  // Removed so that the value files below are written into a real folder.
  fs::remove(key_dir_);

  // An empty file names no type and fails like an unknown one.
  WriteValue("NoType", "");
  WriteValue("BadType", "REG_SOMETHING\nx\n");
  // The looping link fails its fstatat, so it is listed as a value and reading it then fails.
  fs::create_symlink(key_dir_ / "Loop", key_dir_ / "Loop");
  // A FIFO is listed as a value; its open does not block, and the regular-file check fails it.
  ASSERT_EQ(mkfifo((key_dir_ / "Fifo").c_str(), 0600), 0);
  auto [key, err] = Open(kKey);
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto [names, names_err] = key.ReadValueNames();
  ASSERT_TRUE(names_err.Ok()) << names_err.Text();
  EXPECT_EQ(names, (std::vector<std::string>{"BadType", "Fifo", "Loop", "NoType"}));
  for (const std::string& name : names) {
    auto r = key.GetStringsValue(name);
    EXPECT_FALSE(r.Ok()) << name;
    EXPECT_FALSE(Is(r.err, ErrNotExist)) << name << ": " << r.err.Text();
    EXPECT_FALSE(Is(r.err, kErrUnexpectedType)) << name << ": " << r.err.Text();
  }
}

TEST_F(RegistryTest, OversizedValueIsAnError) {
  // The 5 << 20 bytes exceed the 4 << 20 limit, so the size check fails before any read.
  WriteValue("Huge", "REG_MULTI_SZ\n" + std::string(5 << 20, 'a'));
  auto [key, err] = Open(kKey);
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto r = key.GetStringsValue("Huge");
  EXPECT_FALSE(r.Ok());
  EXPECT_FALSE(Is(r.err, ErrNotExist));
}

}  // namespace
}  // namespace strova::platform::registry
