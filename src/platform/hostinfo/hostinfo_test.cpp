/*
 * Checks the host queries against the machine the tests run on, and checks ProductName against
 * os-release files written to a temporary folder and selected through SetOsReleasePath.
 */
#include "platform/hostinfo/hostinfo.h"

#include <netinet/in.h>
#include <sys/socket.h>


#include <gtest/gtest.h>

#include "core/timeval.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::hostinfo {
namespace {

TEST(HostInfoTest, HostNameHasNoDomain) {
  auto [name, err] = HostName();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
}

// The two calls must agree on names and address counts. Every name must be free of a label, IPv4
// must precede IPv6, and the index must never decrease.
TEST(HostInfoTest, InterfacesListTheSameWayTwice) {
  auto first = Interfaces();
  auto second = Interfaces();
  ASSERT_FALSE(first.err) << first.err.Text();
  ASSERT_FALSE(second.err);
  ASSERT_EQ(first.value.size(), second.value.size());
  for (size_t i = 0; i < first.value.size(); ++i) {
    const Interface& a = first.value[i];
    EXPECT_EQ(a.name, second.value[i].name);
    EXPECT_EQ(a.name.find(':'), std::string::npos);
    EXPECT_EQ(a.addresses.size(), second.value[i].addresses.size());
    bool seen_v6 = false;
    for (const auto& addr : a.addresses) {
      if (addr.family == AF_INET6) seen_v6 = true;
      EXPECT_FALSE(addr.family == AF_INET && seen_v6) << "IPv4 after IPv6 on " << a.name;
    }
    if (i > 0) {
      EXPECT_LE(first.value[i - 1].index, a.index);
    }
  }
}

TEST(HostInfoTest, ProductNameFromOsRelease) {
  testsupport::TempDir dir;
  // The cases cover double quotes, double quotes inside single quotes, backslash escapes with a
  // CRLF ending, leading blanks with a commented duplicate, and a file without PRETTY_NAME, which
  // yields "Linux".
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single \"quoted\"'", "Single \"quoted\""},
      {"PRETTY_NAME=\"Escaped \\\"x\\\" \\$HOME\"\r\n", "Escaped \"x\" $HOME"},
      {"  PRETTY_NAME=Bare\n# PRETTY_NAME=Comment\n", "Bare"},
      {"NAME=NoPretty\n", "Linux"},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(dir / "os-release", c.text);
    SetOsReleasePath(dir / "os-release");
    auto [name, err] = ProductName();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(name, c.want) << c.text;
  }
  // A named file that does not exist is an error; there is no fallback to the system's files.
  SetOsReleasePath(dir / "missing");
  EXPECT_TRUE(ProductName().err);
  SetOsReleasePath(dir.path());  // a folder is not a file
  EXPECT_TRUE(ProductName().err);
  // The path is process-wide, so it is restored for the tests that follow.
  SetOsReleasePath("");
}

TEST(HostInfoTest, LocalTimeZoneAgreesWithLocalTime) {
  // Whatever zone the machine is in: the offset is the one the local
  // calendar uses for the same instant, and the zone has a name.
  for (int64_t t : {int64_t{1700000000}, int64_t{1720000000}}) {
    // The two instants are 20,000,000 seconds apart, and each is checked on its own.
    TimeZone z = LocalTimeZone(t);
    EXPECT_FALSE(z.name.empty());
    EXPECT_EQ(z.offset_seconds, Time::Unix(t).Local().ToCivil().offset) << t;
  }
}

}  // namespace
}  // namespace strova::platform::hostinfo
