/*
 * Table-driven tests of rule parsing and limit lookup, run with the process zone set by the
 * fixture. They check limits at local moments around window edges, across the week boundary and
 * across daylight-saving changes, and that the zone carried by a Time decides the result. They
 * compare exact check-error texts and the trailing context line of reader errors, and they cover
 * the reader's leniency over name case and unknown members. They also check GetThrottle's error
 * texts with a zero limit, and that hour() gives the schedule reader's texts.
 */
#include "controldb/jsonfields/throttling/throttling.h"

#include <gtest/gtest.h>

#include "testsupport/local_time.h"

namespace strova::throttling {
namespace {

using testsupport::kCET;
using testsupport::Local;

class ThrottlingTest : public ::testing::Test {
 protected:
  // As a fixture member it lives for each test's whole run, and Local() builds wall-clock moments
  // in that zone.
  testsupport::SetTZ tz_{kCET};
};

// 1048576 bytes per second from 08:00 to 18:00, Monday to Friday.
constexpr const char* kBusiness = R"({"type":"businessHours","speed":1048576})";
// The end hour is below the start, so the window closes at 06:00 on Tuesday.
constexpr const char* kMondayNight =
    R"({"type":"custom","speed":500,"startTime":"22:00","endTime":"06:00","days":{"mon":true}})";
// The same window on Saturday closes at 06:00 on Sunday, past the week's end.
constexpr const char* kSaturdayNight =
    R"({"type":"custom","speed":500,"startTime":"22:00","endTime":"06:00","days":{"sat":true}})";
// Start equals end, so on Wednesdays only the second 9:00:00 is limited.
constexpr const char* kNineOClock =
    R"({"type":"custom","speed":7,"startTime":"9:00","endTime":"9:00","days":{"wed":true}})";

TEST_F(ThrottlingTest, LimitAtMoment) {
  // Each case pairs a rule text, a local moment and the expected limit. 11 December 2024 is a
  // Wednesday, so the 14th and 15th are the weekend and the 16th is a Monday.
  struct Case {
    const char* rule;
    Time at;
    int64_t want;
  } cases[] = {
      // Wednesday 11 December 2024.
      {kBusiness, Local(2024, 12, 11, 7, 59, 59), Unlimited},
      {kBusiness, Local(2024, 12, 11, 8, 0, 0), 1048576},
      {kBusiness, Local(2024, 12, 11, 12, 34, 56), 1048576},
      {kBusiness, Local(2024, 12, 11, 18, 0, 0), 1048576},
      {kBusiness, Local(2024, 12, 11, 18, 0, 1), Unlimited},
      {kBusiness, Local(2024, 12, 14, 12, 0, 0), Unlimited},
      {kBusiness, Local(2024, 12, 15, 12, 0, 0), Unlimited},
      {kBusiness, Local(2024, 12, 13, 18, 0, 0), 1048576},
      {R"({"type":"none","speed":5})", Local(2024, 12, 11, 12, 0, 0), Unlimited},
      {R"({"type":"none"})", Local(2024, 12, 11, 12, 0, 0), Unlimited},
      {R"({"type":"always","speed":123})", Local(2024, 12, 15, 3, 0, 0), 123},
      {R"({"type":"always","speed":0})", Local(2024, 12, 11, 12, 0, 0), 0},
      {R"({"type":"always","speed":-4})", Local(2024, 12, 11, 12, 0, 0), -4},
      // Monday 16 December 22:00 into Tuesday 06:00, both ends included.
      {kMondayNight, Local(2024, 12, 16, 21, 59, 59), Unlimited},
      {kMondayNight, Local(2024, 12, 16, 22, 0, 0), 500},
      {kMondayNight, Local(2024, 12, 17, 5, 30, 0), 500},
      {kMondayNight, Local(2024, 12, 17, 6, 0, 0), 500},
      {kMondayNight, Local(2024, 12, 17, 6, 0, 1), Unlimited},
      {kMondayNight, Local(2024, 12, 15, 23, 0, 0), Unlimited},
      // Saturday's window covers the first hours of Sunday, the next week.
      {kSaturdayNight, Local(2024, 12, 15, 3, 0, 0), 500},
      {kSaturdayNight, Local(2024, 12, 15, 0, 0, 0), 500},
      {kSaturdayNight, Local(2024, 12, 14, 23, 59, 59), 500},
      {kSaturdayNight, Local(2024, 12, 15, 6, 0, 1), Unlimited},
      {kSaturdayNight, Local(2024, 12, 14, 3, 0, 0), Unlimited},
      // A window whose start equals its end covers one second a day.
      {kNineOClock, Local(2024, 12, 11, 8, 59, 59), Unlimited},
      {kNineOClock, Local(2024, 12, 11, 9, 0, 0), 7},
      {kNineOClock, Local(2024, 12, 11, 9, 0, 1), Unlimited},
      {kNineOClock, Local(2024, 12, 12, 9, 0, 0), Unlimited},
      // Daylight saving: windows follow the wall clock. Summer time began on
      // Sunday 30 March 2025 at 02:00, in the middle of Saturday's window.
      {kSaturdayNight, Local(2025, 3, 30, 3, 30, 0), 500},
      {kSaturdayNight, Local(2025, 3, 30, 6, 0, 0), 500},
      {kSaturdayNight, Local(2025, 3, 30, 6, 0, 1), Unlimited},
      {kBusiness, Local(2025, 3, 31, 7, 59, 59), Unlimited},
      {kBusiness, Local(2025, 3, 31, 8, 0, 0), 1048576},
      // Winter time began on Sunday 27 October 2024 at 03:00.
      {kBusiness, Local(2024, 10, 28, 8, 0, 0), 1048576},
      {kBusiness, Local(2024, 10, 28, 7, 59, 59), Unlimited},
  };
  // Every rule must parse before its limit is checked, and the moment in RFC 3339 form tells
  // failing cases apart.
  for (const auto& c : cases) {
    auto [rule, perr] = FromString(c.rule);
    ASSERT_FALSE(perr) << c.rule << ": " << perr.Text();
    auto [limit, err] = rule.GetThrottle(c.at);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(limit, c.want) << c.rule << " at " << c.at.FormatRFC3339();
  }
}

TEST_F(ThrottlingTest, ZoneOfTheMomentCounts) {
  auto [rule, perr] = FromString(kBusiness);
  ASSERT_FALSE(perr);
  // 07:30 UTC is 08:30 in Central Europe: limited locally, not in UTC.
  Time at = Time::FromCivil(2024, 12, 11, 7, 30, 0, 0, true);
  // Both calls get the same instant and only its zone differs, so the result follows the zone.
  EXPECT_EQ(rule.GetThrottle(at).value, Unlimited);
  EXPECT_EQ(rule.GetThrottle(at.Local()).value, 1048576);
}

TEST_F(ThrottlingTest, FromStringErrors) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: a reader message and the context line
  } cases[] = {
      {"{}", "invalid throttling type: "},
      {"null", "invalid throttling type: "},
      {R"({"type":"Always","speed":1})", "invalid throttling type: Always"},
      {R"({"type":"always"})", "speed is required for type always"},
      {R"({"type":"always","speed":null})", "speed is required for type always"},
      {R"({"type":"businessHours"})", "speed is required for type businessHours"},
      {R"({"type":"custom","speed":1})", "startTime is required for type custom"},
      {R"({"type":"custom","speed":1,"startTime":"1:00"})", "endTime is required for type custom"},
      {R"({"type":"custom","speed":1,"startTime":"1:00","endTime":"2:00"})",
       "daysOfTheWeek is required for type custom"},
      {"", nullptr},
      {R"({"type":"always","speed":1.5})", nullptr},
      {R"({"type":"always","speed":1e3})", nullptr},
      {R"({"type":"always","speed":"1"})", nullptr},
      {R"({"type":"always","speed":9223372036854775808})", nullptr},
      {R"({"type":"always","speed":1}])", nullptr},
  };
  // Check errors come back without context, so their whole text is compared. Reader errors are
  // checked only for ending in the context line after a non-empty message. Both '{}' and 'null'
  // leave Type empty, so the check's message ends after the colon.
  for (const auto& c : cases) {
    auto [t, err] = FromString(c.text);
    ASSERT_TRUE(err) << c.text;
    if (c.want != nullptr) {
      EXPECT_EQ(err.Text(), c.want) << c.text;
    } else {
      const std::string suffix = "\nfailed to unmarshall throttling";
      // The text must be longer than the suffix, so some reader message precedes it.
      ASSERT_GT(err.Text().size(), suffix.size()) << c.text;
      EXPECT_EQ(err.Text().substr(err.Text().size() - suffix.size()), suffix) << c.text;
    }
  }
}

TEST_F(ThrottlingTest, ReaderRules) {
  // Names match whatever their letter case, the unknown member with nested values is skipped, the
  // later speed replaces SPEED, and INT64_MAX is accepted as a speed.
  auto [t, err] = FromString(
      R"({"Type":"custom","SPEED":1,"speed":9223372036854775807,"starttime":"1:00","ENDTIME":"2:00","Days":{"Sun":true},"x":{"y":[]}})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.Type, "custom");
  EXPECT_EQ(t.Speed, INT64_MAX);
  // ASSERT stops the test before absent days would be dereferenced.
  ASSERT_TRUE(t.DaysOfTheWeek);
  EXPECT_TRUE(t.DaysOfTheWeek->Sun);
}

TEST_F(ThrottlingTest, GetThrottleErrors) {
  struct Case {
    const char* rule;
    const char* want;
  } cases[] = {
      {R"({"type":"custom","speed":1,"startTime":"8:30","endTime":"9:00","days":{}})",
       "invalid input or not on-the-hour: 8:30\nerror parsing start hour"},
      {R"({"type":"custom","speed":1,"startTime":"8:00","endTime":"x:00","days":{}})",
       "parsing \"x\": invalid syntax\nfailed to parse hour\nerror parsing end hour"},
      // Hours from the service that do not fit the 64-bit arithmetic.
      {R"({"type":"custom","speed":1,"startTime":"9223372036854775807:00","endTime":"1:00","days":{"mon":true}})",
       "throttling values out of range"},
      {R"({"type":"custom","speed":1,"startTime":"2562047788015215:00","endTime":"1:00","days":{"sat":true}})",
       "throttling values out of range"},
      {R"({"type":"custom","speed":1,"startTime":"-2562047788015215:00","endTime":"1:00","days":{"sun":true}})",
       "throttling values out of range"},
  };
  // Hours are parsed only in GetThrottle, so each rule must first pass FromString; each failure
  // then returns limit 0 together with the joined text.
  for (const auto& c : cases) {
    auto [rule, perr] = FromString(c.rule);
    ASSERT_FALSE(perr) << c.rule << ": " << perr.Text();
    auto [limit, err] = rule.GetThrottle(Local(2024, 12, 11, 12, 0, 0));
    EXPECT_EQ(err.Text(), c.want) << c.rule;
    EXPECT_EQ(limit, 0) << c.rule;
  }
}

// hour() must return the schedule reader's values and error texts unchanged, including its
// two-line parse error.
TEST_F(ThrottlingTest, HourMatchesTheScheduleReader) {
  EXPECT_EQ(hour("07:00").value, 7);
  EXPECT_EQ(hour("7:00:00").err.Text(), "parsing \"7:00\": invalid syntax\nfailed to parse hour");
  // A non-zero minute is an error, not a rounded hour.
  EXPECT_EQ(hour("8:30").err.Text(), "invalid input or not on-the-hour: 8:30");
}

}  // namespace
}  // namespace strova::throttling
