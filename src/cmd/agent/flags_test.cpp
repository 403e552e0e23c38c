#include "cmd/agent/flags.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The cases name only the fields they expect set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace strova::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Case {
  std::vector<std::string> args;
  // Expected outcome: either an error text or the request.
  std::string error;
  agent::AgentRunRequest want;
};

TEST(FlagsTest, Table) {
  const Case cases[] = {
      {{"prog", "terminal"}, "", {}},
      {{}, "", {}},
      // Values after "=" or as the next argument; one or two dashes.
      {{"prog", "terminal", "-reg-token", "tok", "--reg-service=reg:1", "-encryption-key=k=v",
        "--seed-path", "/s.ini", "-clean-up"},
       "",
       {"tok", "reg:1", "k=v", "/s.ini", true}},
      // A plain word before the first flag is skipped.
      {{"prog", "terminal", "word", "-reg-token=t"}, "", {.RegistrationToken = "t"}},
      // An empty argument before the first flag is skipped too.
      {{"prog", "terminal", "", "-reg-token=t"}, "", {.RegistrationToken = "t"}},
      // A plain word after the first flag ends the parsing.
      {{"prog", "terminal", "-reg-token=t", "word", "-reg-service=x"},
       "",
       {.RegistrationToken = "t"}},
      // "--" ends the parsing; a lone "-" is no flag and ends it too.
      {{"-reg-token=t", "--", "-reg-service=x"}, "", {.RegistrationToken = "t"}},
      {{"-reg-token=t", "-", "-reg-service=x"}, "", {.RegistrationToken = "t"}},
      // Booleans take a value only after "=".
      {{"-clean-up=false"}, "", {.CleanUp = false}},
      {{"-clean-up=T"}, "", {.CleanUp = true}},
      {{"-clean-up=0", "-clean-up=1"}, "", {.CleanUp = true}},
      {{"-clean-up", "false", "-reg-token=t"}, "", {.CleanUp = true}},
      // A text flag takes the next argument whatever it looks like.
      {{"-reg-token", "-clean-up"}, "", {.RegistrationToken = "-clean-up"}},
      // The last of two values wins.
      {{"-reg-token=a", "-reg-token=b"}, "", {.RegistrationToken = "b"}},
      {{"-reg-token"}, "flag needs an argument: -reg-token", {}},
      {{"-nope"}, "flag provided but not defined: -nope", {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", {}},
      {{"-clean-up=yes"}, "invalid boolean value \"yes\" for -clean-up: parse error", {}},
      {{"---x"}, "bad flag syntax: ---x", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"-h"}, "flag: help requested", {}},
      {{"--help"}, "flag: help requested", {}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    auto [req, err] = getAgentRunRequest(c.args, "prog terminal", out);
    std::string label = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << label;
      EXPECT_EQ(err.Text(), c.error) << label;
      // The error (not for help) and the usage listing go to the output.
      if (c.error != "flag: help requested") {
        EXPECT_THAT(out.str(), StartsWith(c.error + "\nUsage of prog terminal:\n")) << label;
      } else {
        EXPECT_THAT(out.str(), StartsWith("Usage of prog terminal:\n")) << label;
      }
      continue;
    }
    ASSERT_FALSE(err) << label << err.Text();
    EXPECT_EQ(out.str(), "") << label;
    EXPECT_EQ(req.RegistrationToken, c.want.RegistrationToken) << label;
    EXPECT_EQ(req.RegistrationHost, c.want.RegistrationHost) << label;
    EXPECT_EQ(req.EncryptionKey, c.want.EncryptionKey) << label;
    EXPECT_EQ(req.SeedFile, c.want.SeedFile) << label;
    EXPECT_EQ(req.CleanUp, c.want.CleanUp) << label;
  }
}

TEST(FlagsTest, UsageListsEveryFlagWithItsHelp) {
  EXPECT_EQ(Usage("p daemon"),
            "Usage of p daemon:\n"
            "  -clean-up\n    \tCleanup agent data directory before starting\n"
            "  -encryption-key string\n    \tEncryption key that will be used to encrypt data at "
            "rest\n"
            "  -reg-service string\n    \tRegistration service address that will be used during "
            "agent registration\n"
            "  -reg-token string\n    \tRegistration token that will be applied during agent "
            "registration\n"
            "  -seed-path string\n    \tPath to the seed file in .ini format that will be used "
            "to initialize agent configuration\n");
}

// The key and the token are overwritten where they stand in argv, in either
// spelling, every time they are given; nothing else changes.
TEST(FlagsTest, ScrubsSecretsInArgumentMemory) {
  std::vector<std::string> args = {"prog", "terminal", "--encryption-key=KEY1", "-reg-token",
                                   "TOKEN", "-encryption-key", "KEY2", "-seed-path=/s"};
  std::vector<SecretSpan> secrets;
  std::ostringstream out;
  auto [req, err] = getAgentRunRequest(args, "prog terminal", out, &secrets);
  ASSERT_FALSE(err);
  EXPECT_EQ(req.EncryptionKey, "KEY2");
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  ScrubArguments(argv.data(), static_cast<int>(argv.size()), 0, secrets);
  EXPECT_EQ(std::string(argv[2]), "--encryption-key=xxxx");
  EXPECT_EQ(std::string(argv[3]), "-reg-token");
  EXPECT_EQ(std::string(argv[4]), "xxxxx");
  EXPECT_EQ(std::string(argv[6]), "xxxx");
  EXPECT_EQ(std::string(argv[7]), "-seed-path=/s");

  // Secrets read before a parse error are still reported.
  secrets.clear();
  auto [req2, err2] = getAgentRunRequest({"-reg-token=T", "-bad"}, "p", out, &secrets);
  ASSERT_TRUE(err2);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].offset, 11u);
}

}  // namespace
}  // namespace strova::cmd
