/*
 * Tests Time's zero value, formatting as the zone changes, the nanosecond fraction, calendar
 * arithmetic across a summer-time change, and plain arithmetic and order.
 */
#include "core/timeval.h"

#include <gtest/gtest.h>

#include "testsupport/local_time.h"

namespace strova {
namespace {

using testsupport::kCET;
using testsupport::SetTZ;

TEST(TimeTest, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.FormatRFC3339(Time::Frac::kNano), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::Unix(kZeroTimeUnix).IsZero());
}

TEST(TimeTest, FormatsInLocalZone) {
  SetTZ cet(kCET);
  Time t = Time::FromCivil(2024, 12, 10, 14, 3, 7, 120456789, false);
  EXPECT_EQ(t.FormatRFC3339(Time::Frac::kMilli), "2024-12-10T14:03:07.120+01:00");
  EXPECT_EQ(t.FormatRFC3339(Time::Frac::kNano), "2024-12-10T14:03:07.120456789+01:00");
  EXPECT_EQ(t.FormatRFC3339(), "2024-12-10T14:03:07+01:00");
  EXPECT_EQ(t.UTC().FormatRFC3339(Time::Frac::kMilli), "2024-12-10T13:03:07.120Z");
  // The same instant formats differently once TZ changes, because the zone is read at each format;
  // a local offset of zero also prints Z.
  SetTZ utc("UTC0");
  EXPECT_EQ(t.FormatRFC3339(Time::Frac::kMilli), "2024-12-10T13:03:07.120Z");
  SetTZ west_0330("<-0330>3:30");
  // This is 13:03:07 UTC minus three and a half hours.
  EXPECT_EQ(t.FormatRFC3339(), "2024-12-10T09:33:07-03:30");
}

TEST(TimeTest, NanoFractionDropsTrailingZeros) {
  Time t = Time::Unix(0, 500000000).UTC();
  EXPECT_EQ(t.FormatRFC3339(Time::Frac::kNano), "1970-01-01T00:00:00.5Z");
  // Unix normalises nsec -1 to the last nanosecond of the second before the epoch.
  EXPECT_EQ(Time::Unix(0, -1).UTC().FormatRFC3339(Time::Frac::kNano),
            "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeTest, AddDateKeepsClockTimeAcrossDst) {
  SetTZ cet(kCET);
  Time t = Time::FromCivil(2024, 4, 2, 9, 0, 0, 0, false);
  Time back = t.AddDate(0, 0, -5);  // across the March change
  Civil c = back.ToCivil();
  // Five days before April 2 is March 28, and the hour stays 9 across the change.
  EXPECT_EQ(c.day, 28);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.hour, 9);
}

TEST(TimeTest, ArithmeticAndOrder) {
  Time a = Time::Unix(10, 900000000);
  Time b = a.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(b.Unix(), 11);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a).count(), 200000000);
  EXPECT_LT(a, b);
  EXPECT_EQ(Time::Unix(1, 123456789).Truncate(std::chrono::milliseconds(1)).Nanosecond(),
            123000000);
}

}  // namespace
}  // namespace strova
