/*
 * Tests schedule decoding and trigger times with the process zone set to CET, so expected local
 * times carry +01:00 or +02:00. The cases cover each schedule type, seeds that shift or zero the
 * offset, windows across midnight and hours past 24, and daylight-saving weeks. They also cover
 * the zone of the result, the error chains of FromString and GetNext, the 64-bit range limits, and
 * the hour and integer readers.
 */
#include "controldb/jsonfields/schedule/schedule.h"

#include <gtest/gtest.h>

#include "testsupport/local_time.h"

namespace strova::schedule {
namespace {

using testsupport::kCET;
using testsupport::Local;

// A seed whose hash is a multiple of 86400, so every step's offset is 0.
constexpr const char* kZeroOffsetSeed = "agent-35711";

class ScheduleTest : public ::testing::Test {
 protected:
  // Each test runs with the zone set by this member, so Local() builds CET wall-clock times.
  testsupport::SetTZ tz_{kCET};
};

// Wednesday 11 December 2024, 12:34:56 local time.
Time Wednesday() { return Local(2024, 12, 11, 12, 34, 56); }

// A decode failure is reported as a test failure, but whatever FromString returned is still handed
// back so table loops continue.
Schedule Parse(const std::string& text) {
  auto [s, err] = FromString(text);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return s;
}

// kZeroOffsetSeed's hash is a multiple of 86400, so it is also a multiple of each step that
// divides a day (60, 300, 3600, 7200, 28800), and those steps get offset 0.
TEST_F(ScheduleTest, SeedOffsets) {
  EXPECT_EQ(SeedHash(""), 2166136261u);
  EXPECT_EQ(SeedHash(kZeroOffsetSeed) % 86400, 0u);
  EXPECT_NE(SeedHash("a"), SeedHash("b"));
}

// With seed "", the offsets are 2166136261 modulo the step: 1 for 60 s, 61 for 300 s, and 1861 for
// 7200, 14400 and 86400 s. For example, 4h after 12:34:56 gives 16:31:01. In the 25:00 to 3:00
// Monday case, the window starts 90000 s into Monday, at Tuesday 01:00, and lasts (3-25)*3600 +
// 86400 = 7200 s.
TEST_F(ScheduleTest, NextTrigger) {
  struct Case {
    const char* schedule;
    Time from;
    const char* seed;
    const char* want;  // local RFC 3339
  } cases[] = {
      // Business hours: weekdays 08:31:01, 10:31:01, ..., 16:31:01.
      {R"({"type":"businessHours"})", Wednesday(), "", "2024-12-11T14:31:01+01:00"},
      {R"({"type":"businessHours"})", Local(2024, 12, 13, 16, 31, 2), "",
       "2024-12-16T08:31:01+01:00"},
      {R"({"type":"businessHours"})", Local(2024, 12, 11, 14, 31, 1), "",
       "2024-12-11T14:31:01+01:00"},
      {R"({"type":"businessHours"})", Local(2024, 12, 11, 14, 31, 1, 500000000), "",
       "2024-12-11T14:31:01+01:00"},
      {R"({"type":"businessHours"})", Local(2024, 12, 11, 14, 31, 2), "",
       "2024-12-11T16:31:01+01:00"},
      {R"({"type":"businessHours"})", Local(2024, 12, 14, 10, 0, 0), "",
       "2024-12-16T08:31:01+01:00"},
      {R"({"type":"demoEveryMinute"})", Wednesday(), "", "2024-12-11T12:35:01+01:00"},
      {R"({"type":"demoEvery5Minutes"})", Wednesday(), "", "2024-12-11T12:36:01+01:00"},
      {R"({"type":"interval","interval":"24h"})", Wednesday(), "", "2024-12-12T00:31:01+01:00"},
      {R"({"type":"interval","interval":"4h"})", Wednesday(), "", "2024-12-11T16:31:01+01:00"},
      {R"({"type":"interval","interval":"+4h"})", Wednesday(), "", "2024-12-11T16:31:01+01:00"},
      // The step is the window's 28800 s; 17:31:01 is past the end.
      {R"({"type":"custom","interval":"12h","startTime":"09:00","endTime":"17:00","days":{"wed":true}})",
       Wednesday(), "", "2024-12-18T09:31:01+01:00"},
      // Saturday 22:00 into Sunday 06:00.
      {R"({"type":"custom","interval":"1h","startTime":"22:00","endTime":"6:00","days":{"sat":true}})",
       Local(2024, 12, 15, 1, 0, 0), "", "2024-12-15T01:31:01+01:00"},
      {R"({"type":"custom","interval":"1h","startTime":"22:00","endTime":"6:00","days":{"sat":true}})",
       Local(2024, 12, 14, 23, 0, 0), "", "2024-12-14T23:31:01+01:00"},
      // 05:31:01 is the window's last trigger; after it the next is Saturday's.
      {R"({"type":"custom","interval":"1h","startTime":"22:00","endTime":"6:00","days":{"sat":true}})",
       Local(2024, 12, 15, 5, 45, 0), "", "2024-12-21T22:31:01+01:00"},
      {R"({"type":"custom","interval":"1h","startTime":"22:00","endTime":"6:00","days":{"sat":true}})",
       Local(2024, 12, 14, 21, 0, 0), "", "2024-12-14T22:31:01+01:00"},
      // With offset 0 the window's start is a trigger and its end is not.
      {R"({"type":"custom","interval":"1h","startTime":"9:00","endTime":"17:00","days":{"wed":true,"thu":true}})",
       Local(2024, 12, 11, 9, 0, 0), kZeroOffsetSeed, "2024-12-11T09:00:00+01:00"},
      {R"({"type":"custom","interval":"1h","startTime":"9:00","endTime":"17:00","days":{"wed":true,"thu":true}})",
       Local(2024, 12, 11, 16, 0, 1), kZeroOffsetSeed, "2024-12-12T09:00:00+01:00"},
      {R"({"type":"businessHours"})", Local(2024, 12, 13, 16, 0, 1), kZeroOffsetSeed,
       "2024-12-16T08:00:00+01:00"},
      // Hours past 24 and an offset beyond the daily window are still triggers.
      // 48h: the offset is 24h + 1861 s, so each day's trigger lies in the
      // next day; Wednesday's (Thursday 00:31:01) is past its own window.
      {R"({"type":"interval","interval":"48h"})", Wednesday(), "",
       "2024-12-13T00:31:01+01:00"},
      {R"({"type":"custom","interval":"2h","startTime":"25:00","endTime":"3:00","days":{"mon":true}})",
       Wednesday(), kZeroOffsetSeed, "2024-12-17T01:00:00+01:00"},
  };
  // Full RFC 3339 text with nanoseconds is compared, so an unexpected fraction in the result would
  // show.
  for (const auto& c : cases) {
    Schedule s = Parse(c.schedule);
    auto [next, err] = s.GetNext(c.from, c.seed);
    ASSERT_FALSE(err) << c.schedule << ": " << err.Text();
    EXPECT_EQ(next.FormatRFC3339(Time::Frac::kNano), c.want)
        << c.schedule << " from " << c.from.FormatRFC3339(Time::Frac::kNano);
    // The bound is truncated to the second because now is a whole-second count: a start at
    // 14:31:01.5 still gets the 14:31:01 trigger.
    EXPECT_GE(next, c.from.Truncate(std::chrono::seconds(1)));
  }
}

// Business hours with seed "", counted as elapsed seconds from Sunday 00:00. In the week of 30
// March 2025, which lost an hour, Monday's 08:31:01 point reads 09:31:01. Wednesday 12:00 lies at
// 11:00 on the elapsed grid, so the next point, elapsed 12:31:01, reads 13:31:01. The hour gained
// in October moves the trigger an hour earlier instead.
TEST_F(ScheduleTest, NextTriggerAcrossDaylightSavingChanges) {
  struct Case {
    Time from;
    const char* want;
  } cases[] = {
      // The clock moved forward on Sunday 30 March 2025 at 02:00: elapsed
      // seconds from Sunday 00:00 land one hour later on the wall clock.
      {Local(2025, 3, 30, 12, 0, 0), "2025-03-31T09:31:01+02:00"},
      {Local(2025, 4, 2, 12, 0, 0), "2025-04-02T13:31:01+02:00"},
      // The clock moved back on Sunday 27 October 2024 at 03:00.
      {Local(2024, 10, 27, 12, 0, 0), "2024-10-28T07:31:01+01:00"},
      // An ordinary week after the change.
      {Local(2025, 4, 7, 12, 0, 0), "2025-04-07T12:31:01+02:00"},
  };
  Schedule s = Parse(R"({"type":"businessHours"})");
  for (const auto& c : cases) {
    auto [next, err] = s.GetNext(c.from, "");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(next.FormatRFC3339(), c.want) << c.from.FormatRFC3339();
  }
}

// `from` is built in UTC, as the Z shows, while the process zone is CET. The result must stay in
// UTC rather than switch to the local zone.
TEST_F(ScheduleTest, ResultKeepsTheZoneOfFrom) {
  Schedule s = Parse(R"({"type":"demoEveryMinute"})");
  Time from = Time::FromCivil(2024, 12, 11, 12, 34, 56, 0, true);
  auto [next, err] = s.GetNext(from, "");
  ASSERT_FALSE(err);
  EXPECT_EQ(next.FormatRFC3339(), "2024-12-11T12:35:01Z");
}

// Check failures have exact texts ending in "invalid schedule", and null reads as an object
// without members, so its type is empty. For reader and decoder failures, only the final context
// line is fixed.
TEST_F(ScheduleTest, FromStringErrors) {
  struct Case {
    const char* text;
    const char* want;  // empty: any reader message before the context line
  } cases[] = {
      {"null", "invalid schedule type: \ninvalid schedule"},
      {"{}", "invalid schedule type: \ninvalid schedule"},
      {R"({"type":"Interval","interval":"4h"})", "invalid schedule type: Interval\ninvalid schedule"},
      {R"({"type":"interval"})", "interval is required for type interval\ninvalid schedule"},
      {R"({"type":"interval","interval":null})",
       "interval is required for type interval\ninvalid schedule"},
      {R"({"type":"custom","interval":"1h"})", "startTime is required for type custom\ninvalid schedule"},
      {R"({"type":"custom","interval":"1h","startTime":"1:00"})",
       "endTime is required for type custom\ninvalid schedule"},
      {R"({"type":"custom","interval":"1h","startTime":"1:00","endTime":"2:00"})",
       "days is required for type custom\ninvalid schedule"},
      {R"({"type":"custom","startTime":"1:00"})", "interval is required for type custom\ninvalid schedule"},
      {"", nullptr},
      {"[]", nullptr},
      {R"({"type":5})", nullptr},
      {R"({"type":"custom","days":{"mon":"yes"}})", nullptr},
      {R"({"type":"businessHours"} x)", nullptr},
  };
  for (const auto& c : cases) {
    auto [s, err] = FromString(c.text);
    ASSERT_TRUE(err) << c.text;
    if (c.want != nullptr) {
      EXPECT_EQ(err.Text(), c.want) << c.text;
    } else {
      const std::string suffix = "\nfailed to unmarshall schedule";
      // The text must be longer than the suffix, so some reader message comes before it.
      ASSERT_GT(err.Text().size(), suffix.size()) << c.text;
      EXPECT_EQ(err.Text().substr(err.Text().size() - suffix.size()), suffix) << c.text;
    }
  }
}

// "Interval" and then "interval" both select the same field and the later "3h" wins, while "extra"
// is ignored.
TEST_F(ScheduleTest, ReaderRules) {
  // Names match without regard to case, a later duplicate wins, unknown
  // members are ignored and null leaves a member absent.
  Schedule s = Parse(
      R"({"TYPE":"custom","Interval":"2h","interval":"3h","STARTTIME":"8:00","endtime":"9:00","extra":[1],"days":{"MON":true}})");
  EXPECT_EQ(s.Type, "custom");
  EXPECT_EQ(s.Interval, "3h");
  EXPECT_EQ(s.StartTime, "8:00");
  EXPECT_EQ(s.EndTime, "9:00");
  ASSERT_TRUE(s.DaysOfTheWeek);
  EXPECT_TRUE(s.DaysOfTheWeek->Mon);
  EXPECT_FALSE(s.DaysOfTheWeek->Tue);

  // The later null clears the earlier days. businessHours needs no days, so the schedule still
  // passes the check.
  Schedule t = Parse(R"({"type":"businessHours","days":{"mon":true},"days":null})");
  EXPECT_FALSE(t.DaysOfTheWeek);
}

// Expected texts chain innermost first: ParseInt's message, then the hour or intervalHours
// context, then GetNext's context. 00:00 to 24:00 wraps to 0 s, the same as equal hours.
// 2562047788015215 * 3600 fits in int64 but 2562047788015216 * 3600 does not, so in that case only
// the end hour overflows.
TEST_F(ScheduleTest, GetNextErrors) {
  struct Case {
    const char* schedule;
    const char* want;
  } cases[] = {
      {R"({"type":"interval","interval":"4"})", "unrecognized interval format\nerror parsing interval"},
      {R"({"type":"interval","interval":""})", "unrecognized interval format\nerror parsing interval"},
      {R"({"type":"interval","interval":"h"})",
       "parsing \"\": invalid syntax\nfailed to parse interval\nerror parsing interval"},
      {R"({"type":"interval","interval":"4 h"})",
       "parsing \"4 \": invalid syntax\nfailed to parse interval\nerror parsing interval"},
      {R"({"type":"interval","interval":"99999999999999999999h"})",
       "parsing \"99999999999999999999\": value out of range\nfailed to parse interval\nerror "
       "parsing interval"},
      {R"({"type":"custom","interval":"1h","startTime":"8:30","endTime":"9:00","days":{}})",
       "invalid input or not on-the-hour: 8:30\nerror parsing start hour"},
      {R"({"type":"custom","interval":"1h","startTime":"8:00","endTime":"7:00:00","days":{}})",
       "parsing \"7:00\": invalid syntax\nfailed to parse hour\nerror parsing end hour"},
      {R"({"type":"custom","interval":"1h","startTime":"9:00","endTime":"9:00","days":{"mon":true}})",
       "schedule duration is less than an hour"},
      {R"({"type":"custom","interval":"1h","startTime":"00:00","endTime":"24:00","days":{"mon":true}})",
       "schedule duration is less than an hour"},
      {R"({"type":"custom","interval":"1h","startTime":"9:00","endTime":"17:00","days":{"mon":false}})",
       "no next trigger found"},
      // Steps that are no positive number of hours.
      {R"({"type":"interval","interval":"0h"})", "interval must be at least one hour"},
      {R"({"type":"interval","interval":"-2h"})", "interval must be at least one hour"},
      {R"({"type":"custom","interval":"0h","startTime":"9:00","endTime":"17:00","days":{"mon":true}})",
       "interval must be at least one hour"},
      // Numbers from the service that do not fit the 64-bit arithmetic.
      {R"({"type":"interval","interval":"9223372036854775807h"})", "schedule values out of range"},
      {R"({"type":"custom","interval":"1h","startTime":"2562047788015215:00","endTime":"2562047788015216:00","days":{"mon":true}})",
       "schedule values out of range"},
      {R"({"type":"custom","interval":"1h","startTime":"-9223372036854775808:00","endTime":"3:00","days":{"mon":true}})",
       "schedule values out of range"},
      {R"({"type":"custom","interval":"1h","startTime":"-2562047788015:00","endTime":"-2562047788014:00","days":{"sat":true}})",
       "schedule values out of range"},
  };
  for (const auto& c : cases) {
    Schedule s = Parse(c.schedule);
    auto [next, err] = s.GetNext(Wednesday(), "");
    EXPECT_EQ(err.Text(), c.want) << c.schedule;
    // On error the returned Time is its zero value.
    EXPECT_TRUE(next.IsZero()) << c.schedule;
  }
}

// A 7200000000 s step exceeds any 32-bit hash, so the offset is the whole 2166136261 s and lies
// past every daily window. The result is therefore Thursday 00:00, the next window start, plus
// that offset. In the custom case the huge interval is capped at the 28800 s window. Since
// 12:34:56 is past Wednesday's only trigger at 09:31:01, the next one is a week later.
TEST_F(ScheduleTest, LargeIntervalsStayInRange) {
  // An interval far beyond a week: the step exceeds the seed's hash, so the
  // trigger is the hash's offset from the window's start.
  Schedule s = Parse(R"({"type":"interval","interval":"2000000h"})");
  auto [next, err] = s.GetNext(Wednesday(), "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(next, Wednesday());
  Schedule c = Parse(
      R"({"type":"custom","interval":"9223372036854775807h","startTime":"9:00","endTime":"17:00","days":{"wed":true}})");
  auto [cnext, cerr] = c.GetNext(Wednesday(), "");
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(cnext.FormatRFC3339(), "2024-12-18T09:31:01+01:00");
}

// hour accepts a sign, leading zeros and hours past 23. "-9223372036854775808:00" reaches
// INT64_MIN because ParseInt accumulates negatively, and each failure returns 0 along with its
// error text.
TEST_F(ScheduleTest, HourAndIntegerReaders) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  } cases[] = {
      {"7:00", 7, ""},
      {"07:00", 7, ""},
      {"25:00", 25, ""},
      {"-3:00", -3, ""},
      {"+3:00", 3, ""},
      {"7:00:00", 0, "parsing \"7:00\": invalid syntax\nfailed to parse hour"},
      {":00", 0, "parsing \"\": invalid syntax\nfailed to parse hour"},
      {"7:30", 0, "invalid input or not on-the-hour: 7:30"},
      {"7", 0, "invalid input or not on-the-hour: 7"},
      {"", 0, "invalid input or not on-the-hour: "},
      {" 7:00", 0, "parsing \" 7\": invalid syntax\nfailed to parse hour"},
      {"-9223372036854775808:00", INT64_MIN, ""},
      {"9223372036854775808:00", 0,
       "parsing \"9223372036854775808\": value out of range\nfailed to parse hour"},
  };
  for (const auto& c : cases) {
    auto [h, err] = hour(c.text);
    EXPECT_EQ(err.Text(), c.err) << c.text;
    EXPECT_EQ(h, c.want) << c.text;
  }
}

}  // namespace
}  // namespace strova::schedule
