#include "platform/credentials/credential_store.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/text.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::credentials {
namespace {

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    folder_ = root_ + "/nested/creds";
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testsupport::TempDir tmp_{"strova-cred"};
  std::string root_;
  std::string folder_;
};

TEST_F(CredentialStoreTest, RoundTripsBytesExactly) {
  CredentialStore store(folder_);
  struct Case {
    std::string target;
    std::string value;
  } cases[] = {
      {"strova/backup/agent-id", "0f5c3a1e-agent"},
      {"strova/backup/private-key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"},
      {"name with blanks/../x", "caf\xc3\xa9 \xe2\x82\xac"},
      {"binary", std::string("a\0b\xff", 4)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(store.Write(c.target, c.value)) << c.target;
  }
  for (const auto& c : cases) {
    auto [got, err] = store.Read(c.target);
    ASSERT_FALSE(err) << c.target << ": " << err.Text();
    EXPECT_EQ(got, c.value) << c.target;
    // One flat file per target, named by the target's hexadecimal form.
    std::string file = folder_ + "/" + HexEncode(c.target);
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    EXPECT_EQ(ModeOf(file), 0600u) << file;
  }
  EXPECT_EQ(ModeOf(folder_), 0700u);
}

TEST_F(CredentialStoreTest, OverwriteReplacesAndLeavesNoTemporaryFiles) {
  CredentialStore store(folder_);
  ASSERT_FALSE(store.Write("k", "a much longer first value"));
  ASSERT_FALSE(store.Write("k", "short"));
  EXPECT_EQ(store.Read("k").value, "short");
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder_)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(CredentialStoreTest, AbsentCredentialHasNotFoundCode) {
  CredentialStore store(folder_);
  // Before the folder exists.
  EXPECT_EQ(CodeOf(store.Read("missing").err), kErrorNotFound);
  EXPECT_EQ(CodeOf(store.Delete("missing")), kErrorNotFound);
  ASSERT_FALSE(store.Write("present", "v"));
  EXPECT_EQ(CodeOf(store.Read("missing").err), kErrorNotFound);
  EXPECT_EQ(CodeOf(store.Delete("missing")), kErrorNotFound);
  EXPECT_FALSE(store.Delete("present"));
  EXPECT_EQ(CodeOf(store.Read("present").err), kErrorNotFound);
}

TEST_F(CredentialStoreTest, RefusesFolderOthersCanEnter) {
  std::filesystem::create_directories(folder_);
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  CredentialStore store(folder_);
  Error err = store.Write("k", "v");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("accessible to other users"), std::string::npos) << err.Text();
  EXPECT_FALSE(CodeOf(store.Read("k").err).has_value());
}

TEST_F(CredentialStoreTest, DoesNotFollowSymlinkedCredential) {
  CredentialStore store(folder_);
  ASSERT_FALSE(store.Write("other", "x"));
  std::string outside = root_ + "/outside";
  testsupport::WriteFile(outside, "planted");
  std::filesystem::create_symlink(outside, folder_ + "/" + HexEncode("k"));
  auto [got, err] = store.Read("k");
  EXPECT_TRUE(err);
  EXPECT_FALSE(CodeOf(err).has_value());
  EXPECT_EQ(got, "");
}

// Only a regular file of the agent is read, without blocking and never
// beyond what a secret can be.
TEST_F(CredentialStoreTest, ReadsOnlyRegularFilesOfItsOwnWithinTheCap) {
  CredentialStore store(folder_);
  ASSERT_FALSE(store.Write("other", "x"));
  auto at = [&](const char* target) { return folder_ + "/" + HexEncode(target); };
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  bool have_dev = ::mknod(at("device").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  testsupport::WriteFile(at("theirs"), "v");
  ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
  testsupport::WriteFile(at("big"), std::string((4 << 20) + 1, 'x'));
  for (const char* target : {"fifo", "device", "theirs", "big"}) {
    SCOPED_TRACE(target);
    if (std::string(target) == "device" && !have_dev) {
      std::printf("cannot create a device node here; the device case is not run\n");
      continue;
    }
    auto [got, err] = store.Read(target);
    EXPECT_TRUE(err);
    EXPECT_FALSE(CodeOf(err).has_value()) << err.Text();
    EXPECT_EQ(got, "");
  }
}

TEST_F(CredentialStoreTest, LeftoverTemporaryFilesAreRemovedAtOpen) {
  // A folder no store of this process has opened yet.
  const std::string folder = root_ + "/leftovers";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  const std::string leftover = folder + "/." + HexEncode("k") + ".0011223344556677";
  testsupport::WriteFile(leftover, "half a key");
  CredentialStore store(folder);
  EXPECT_EQ(CodeOf(store.Read("k").err), kErrorNotFound);
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

}  // namespace
}  // namespace strova::platform::credentials
