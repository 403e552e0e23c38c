/*
 * Checks Guid's text form and random generation. Parsing accepts either letter case and String
 * answers in upper case. Malformed texts are rejected. Random GUIDs carry the version and variant
 * bits and survive a text round trip.
 */
#include "platform/vss/vss_api.h"

#include <gtest/gtest.h>

namespace strova::platform::vss {
namespace {

TEST(GuidTest, TextFormRoundTripsInUpperCase) {
  Guid g;
  ASSERT_TRUE(Guid::Parse("{507C37B4-CF5B-4e95-B0AF-14EB9767467E}", &g));
  EXPECT_EQ(g, IID_IVssAsync);
  EXPECT_EQ(g.String(), "{507C37B4-CF5B-4E95-B0AF-14EB9767467E}");
  ASSERT_TRUE(Guid::Parse("{665c1d5f-c218-414d-a05d-7fef5f9d5c86}", &g));
  EXPECT_EQ(g, IID_IVssBackupComponents);
  EXPECT_EQ(GUID_NULL.String(), "{00000000-0000-0000-0000-000000000000}");
}

TEST(GuidTest, RejectsMalformedTexts) {
  Guid g;
  // Each text breaks one rule: empty, missing braces, one digit short, a wrong separator, or a
  // non-hex digit.
  for (const char* bad : {"", "507C37B4-CF5B-4e95-B0AF-14EB9767467E", "{507C37B4-CF5B-4e95-B0AF-14EB9767467}",
                          "{507C37B4+CF5B-4e95-B0AF-14EB9767467E}", "{507C37B4-CF5B-4e95-B0AF-14EB9767467G}"}) {
    EXPECT_FALSE(Guid::Parse(bad, &g)) << bad;
  }
}

TEST(GuidTest, RandomGuidsAreVersion4AndDiffer) {
  Guid a = Guid::Random();
  Guid b = Guid::Random();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.data3 >> 12, 4);
  EXPECT_EQ(a.data4[0] >> 6, 2);
  Guid back;
  ASSERT_TRUE(Guid::Parse(a.String(), &back));
  EXPECT_EQ(back, a);
}

}  // namespace
}  // namespace strova::platform::vss
