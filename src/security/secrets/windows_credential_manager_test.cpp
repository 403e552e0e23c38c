#include "security/secrets/windows_credential_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace strova::secrets {
namespace {

class WindowsCredentialManagerTest : public ::testing::Test {
 protected:
  WindowsCredentialManager Manager() {
    return WindowsCredentialManager(platform::credentials::CredentialStore(root_ + "/creds"));
  }

  testsupport::TempDir tmp_{"strova-secrets"};
  const std::string root_ = tmp_.path();
};

TEST_F(WindowsCredentialManagerTest, AbsenceAndRoundTrip) {
  auto m = Manager();
  const Ctx ctx = Background();
  EXPECT_TRUE(Is(m.GetSecret(ctx, "strova/backup/agent-id").err, ErrNotExist));
  EXPECT_FALSE(m.DeleteSecret(ctx, "strova/backup/agent-id"));

  const std::string value = "\xc3\xa4gent-\xe2\x82\xac-\xf0\x9f\x94\x91";
  ASSERT_FALSE(m.SetSecret(ctx, "strova/backup/agent-id", value));
  auto [got, err] = m.GetSecret(ctx, "strova/backup/agent-id");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, value);

  ASSERT_FALSE(m.SetSecret(ctx, "strova/backup/agent-id", "second"));
  EXPECT_EQ(m.GetSecret(ctx, "strova/backup/agent-id").value, "second");

  EXPECT_FALSE(m.DeleteSecret(ctx, "strova/backup/agent-id"));
  EXPECT_TRUE(Is(m.GetSecret(ctx, "strova/backup/agent-id").err, ErrNotExist));
}

TEST_F(WindowsCredentialManagerTest, StoreFailuresAreWrapped) {
  auto m = Manager();
  const Ctx ctx = Background();
  ASSERT_FALSE(m.SetSecret(ctx, "k", "v"));
  // A folder that others may enter is refused on every operation.
  ASSERT_EQ(::chmod((root_ + "/creds").c_str(), 0777), 0);
  struct Case {
    std::string name;
    Error err;
    std::string prefix;
  } cases[] = {
      {"set", m.SetSecret(ctx, "k", "w"), "failed to write secret to Windows Credential Manager: "},
      {"get", m.GetSecret(ctx, "k").err, "failed to get secret from Windows Credential Manager: "},
      {"delete", m.DeleteSecret(ctx, "k"), "failed to get secret from Windows Credential Manager: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_TRUE(c.err.Text().starts_with(c.prefix)) << c.name << ": " << c.err.Text();
    EXPECT_FALSE(Is(c.err, ErrNotExist)) << c.name;
  }
}

}  // namespace
}  // namespace strova::secrets
