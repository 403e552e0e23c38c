/*
 * Tests week intervals, overflow detection, week-relative seconds, week starts and CheckedMath,
 * with the fixture's SetTZ for kCET in place; the expected offsets (+01:00 in winter, +02:00 in
 * summer) depend on it.
 */
#include "controldb/timetable/timetable.h"

#include <gtest/gtest.h>

#include "testsupport/local_time.h"

namespace strova::timetable {
namespace {

using testsupport::kCET;
using testsupport::Local;

class TimetableTest : public ::testing::Test {
 protected:
  testsupport::SetTZ tz_{kCET};
};

TEST_F(TimetableTest, IntervalsPerEnabledDay) {
  // 22:00 to 06:00 crosses midnight. Only Friday and Saturday count: Monday is off and xyz is not
  // a day name. Saturday's window ends at 7 * 86400 + 21600, past the end of the week.
  Timetable t{22 * 3600, 6 * 3600, {{"sat", true}, {"mon", false}, {"fri", true}, {"xyz", true}}};
  auto [got, err] = t.GetIntervals();
  ASSERT_FALSE(err) << err.Text();
  std::vector<Interval> want = {{5 * 86400 + 79200, 6 * 86400 + 21600},
                                {6 * 86400 + 79200, 7 * 86400 + 21600}};
  EXPECT_EQ(got, want);

  Timetable all{0, 86400, {{"sun", true}, {"mon", true}, {"tue", true}, {"wed", true},
                           {"thu", true}, {"fri", true}, {"sat", true}}};
  EXPECT_EQ(all.GetIntervals().value.size(), 7u);
  // A default Timetable has no days, so it gives an empty list and no error.
  EXPECT_TRUE(Timetable{}.GetIntervals().value.empty());
}

TEST_F(TimetableTest, IntervalBoundsThatOverflowAreErrors) {
  // Each case overflows a different step: Saturday's base 518400 plus INT64_MAX; Monday's base
  // 86400 plus INT64_MAX; the extra day on an End below Start; and Saturday's base plus a start
  // one past the largest that fits.
  const Timetable cases[] = {
      {INT64_MAX, 0, {{"sat", true}}},
      {0, INT64_MAX, {{"mon", true}}},
      {INT64_MAX - 100, INT64_MAX - 200, {{"sun", true}}},  // past midnight
      {INT64_MAX - 6 * 86400 + 1, 0, {{"sat", true}}},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(t.GetIntervals().err.Text(), "time window out of range") << t.Start << " " << t.End;
  }
  // On Sunday the largest start still fits.
  EXPECT_FALSE(Timetable({INT64_MAX, INT64_MAX, {{"sun", true}}}).GetIntervals().err);
}

// The first case's fraction of a second is dropped; the UTC case falls on Saturday 23:30 rather
// than Sunday 00:30.
TEST_F(TimetableTest, WeekRelativeTimeFromWallClock) {
  struct Case {
    Time t;
    int64_t want;
  } cases[] = {
      {Local(2024, 12, 11, 12, 34, 56, 700000000), 3 * 86400 + 12 * 3600 + 34 * 60 + 56},
      {Local(2024, 12, 15, 0, 0, 0), 0},
      {Local(2024, 12, 14, 23, 59, 59), 604799},
      // Summer time began at 02:00 that Sunday; the wall clock counts, not the
      // eleven hours that elapsed since midnight.
      {Local(2025, 3, 30, 12, 0, 0), 12 * 3600},
      // The same instant seen in UTC is a different wall clock.
      {Local(2024, 12, 15, 0, 30, 0).UTC(), 6 * 86400 + 23 * 3600 + 30 * 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetWeekRelativeTime(c.t), c.want) << c.t.FormatRFC3339();
  }
}

// Each result must keep the UTC flag of its input. A Saturday 23:30 in UTC belongs to the week
// before the Sunday.
TEST_F(TimetableTest, WeekStartAcrossMonthAndYearEnds) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Local(2024, 12, 11, 12, 34, 56, 5), "2024-12-08T00:00:00+01:00"},
      {Local(2024, 10, 1, 9, 0, 0), "2024-09-29T00:00:00+02:00"},
      {Local(2025, 1, 1, 0, 0, 0), "2024-12-29T00:00:00+01:00"},
      {Local(2024, 12, 15, 0, 0, 0), "2024-12-15T00:00:00+01:00"},
      // The week of the change to summer time starts in winter time.
      {Local(2025, 4, 5, 12, 0, 0), "2025-03-30T00:00:00+01:00"},
      {Time::FromCivil(2024, 12, 15, 0, 30, 0, 0, true), "2024-12-15T00:00:00Z"},
      {Time::FromCivil(2024, 12, 14, 23, 30, 0, 0, true), "2024-12-08T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Time got = GetWeekStartTime(c.t);
    EXPECT_EQ(got.FormatRFC3339(Time::Frac::kNano), c.want);
    EXPECT_EQ(got.IsUTC(), c.t.IsUTC());
  }
}

TEST_F(TimetableTest, CheckedMath) {
  CheckedMath m;
  EXPECT_EQ(m.Add(1, 2), 3);
  EXPECT_EQ(m.Mul(-3, 4), -12);
  // INT64_MIN + 1 minus 1 lands exactly on INT64_MIN, so it is not an overflow; one more step
  // below it is.
  EXPECT_EQ(m.Sub(INT64_MIN + 1, 1), INT64_MIN);
  EXPECT_FALSE(m.Overflowed());
  m.Sub(INT64_MIN, 1);
  EXPECT_TRUE(m.Overflowed());
  m.Add(1, 1);
  EXPECT_TRUE(m.Overflowed());  // stays set
  CheckedMath n;
  // The first factor is the smallest whose product with 3600 exceeds INT64_MAX.
  n.Mul(INT64_MAX / 3600 + 1, 3600);
  EXPECT_TRUE(n.Overflowed());
}

}  // namespace
}  // namespace strova::timetable
