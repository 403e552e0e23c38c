#include "platform/service/cmdline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strova::platform::service {
namespace {

// Arguments laid out one after another, as the kernel places them.
struct ArgumentSpace {
  explicit ArgumentSpace(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
      offsets.push_back(bytes.size());
      bytes += a;
      bytes += '\0';
    }
    for (size_t off : offsets) argv.push_back(bytes.data() + off);
  }
  std::string bytes;
  std::vector<size_t> offsets;
  std::vector<char*> argv;
};

// The text, then NULs, and a last byte that is no NUL: the kernel shows the
// text alone, whatever the old arguments' lengths.
TEST(ShownCommandLineTest, TextReplacesTheArguments) {
  struct Case {
    std::string text;
    std::string shown;  // what the space starts with, up to the first NUL
  } cases[] = {
      {"prog terminal -reg-token ***", "prog terminal -reg-token ***"},
      // Cut to fit, leaving room for its NUL and the last byte.
      {std::string(100, 'a'), std::string(30, 'a')},
  };
  for (const Case& c : cases) {
    ArgumentSpace space({"prog", "terminal", "-reg-token", "SECRET"});
    ASSERT_EQ(space.bytes.size(), 32u);
    SetShownCommandLine(static_cast<int>(space.argv.size()), space.argv.data(), c.text);
    EXPECT_EQ(std::string(space.bytes.c_str()), c.shown);
    EXPECT_EQ(space.bytes.find("SECRET"), std::string::npos);
    EXPECT_EQ(space.bytes.size(), 32u);
    EXPECT_EQ(space.bytes.back(), ' ');
    EXPECT_EQ(space.bytes.substr(c.shown.size(), 31 - c.shown.size()),
              std::string(31 - c.shown.size(), '\0'));
  }
}

// A text as long as the arguments it replaces (no secret was hidden in it)
// keeps every character: it ends with its NUL, the last byte of the space.
TEST(ShownCommandLineTest, TextOfTheArgumentsLengthShowsWhole) {
  ArgumentSpace space({"strova-agent", "daemon", "-seed-path", "/etc/strova/seed.ini"});
  const std::string text = "strova-agent daemon -seed-path /etc/strova/seed.ini";
  ASSERT_EQ(space.bytes.size(), text.size() + 1);
  SetShownCommandLine(static_cast<int>(space.argv.size()), space.argv.data(), text);
  EXPECT_EQ(space.bytes, text + '\0');
}

TEST(ShownCommandLineTest, ScatteredArgumentsAreCleared) {
  std::string a = "prog", b = "SECRET";
  std::vector<char*> argv = {a.data(), b.data()};
  SetShownCommandLine(2, argv.data(), "prog ***");
  EXPECT_EQ(a, std::string(4, '\0'));
  EXPECT_EQ(b, std::string(6, '\0'));
}

}  // namespace
}  // namespace strova::platform::service
