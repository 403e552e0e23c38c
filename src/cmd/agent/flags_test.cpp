#include "cmd/agent/flags.h"

#include <algorithm>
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

// The key and the token are hidden wherever the parser could read them, in
// either spelling, every time they are given, also past an argument error;
// their length does not show, and nothing else changes.
TEST(FlagsTest, ShownCommandLineHidesEverySecretValue) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"prog", "terminal", "--encryption-key=KEY1", "-reg-token", "TOKEN", "-encryption-key",
        "KEY2", "-seed-path=/s", "-clean-up"},
       "prog terminal --encryption-key=*** -reg-token *** -encryption-key *** -seed-path=/s "
       "-clean-up"},
      {{"prog", "daemon", "-reg-token=a-much-longer-token-value"}, "prog daemon -reg-token=***"},
      {{"prog", "daemon", "-reg-token=t"}, "prog daemon -reg-token=***"},
      // After an argument the parser rejects, and before the mode word.
      {{"prog", "terminal", "-nope", "--reg-token", "T"}, "prog terminal -nope --reg-token ***"},
      {{"prog", "--encryption-key", "K", "terminal"}, "prog --encryption-key *** terminal"},
      {{"prog", "terminal", "---reg-token=T"}, "prog terminal ---reg-token=***"},
      // The value that follows is hidden whatever it looks like.
      {{"prog", "terminal", "-reg-token", "-clean-up"}, "prog terminal -reg-token ***"},
      // Other flags, and names that only begin like a secret flag, stay.
      {{"prog", "terminal", "-reg-service=r", "-reg-tokens=x", "-seed-path", "p"},
       "prog terminal -reg-service=r -reg-tokens=x -seed-path p"},
      {{"prog", "terminal", "-reg-token"}, "prog terminal -reg-token"},
      {{"prog"}, "prog"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownCommandLine(c.argv), c.want) << ::testing::PrintToString(c.argv);
    // Whatever the parser reads as a secret is hidden.
    std::ostringstream out;
    std::vector<std::string> params(c.argv.begin() + std::min<size_t>(c.argv.size(), 2),
                                    c.argv.end());
    auto [req, err] = getAgentRunRequest(params, "prog terminal", out);
    std::istringstream shown(ShownCommandLine(c.argv));
    for (std::string word; shown >> word;) {
      for (const std::string& secret : {req.RegistrationToken, req.EncryptionKey}) {
        if (secret.empty()) continue;
        EXPECT_NE(word, secret);
        EXPECT_FALSE(word.ends_with("=" + secret)) << word;
      }
    }
  }
}

}  // namespace
}  // namespace strova::cmd
