#include "testsupport/devpeer/quiet_schedule.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "controldb/jsonfields/schedule/schedule.h"

namespace strova::testsupport {
namespace {

// The agent's identifier as the test peer hands it out: the seed of its
// schedule.
constexpr const char* kAgentID = "asset-1";

// The quiet schedule, from every hour of a week and each day's last second:
// the first backup due at once, the next one more than two days away.
TEST(QuietScheduleTest, DueAtOnceThenNotForTwoDays) {
  const Time sunday = Time::FromCivil(2024, 12, 8, 0, 0, 0, 0, /*utc=*/true);
  std::vector<Time> moments;
  for (int h = 0; h < 7 * 24; ++h) moments.push_back(sunday.Add(std::chrono::hours(h)));
  for (int d = 1; d <= 7; ++d) {
    moments.push_back(sunday.Add(std::chrono::hours(24 * d) - std::chrono::seconds(1)));
  }
  for (const Time& now : moments) {
    SCOPED_TRACE(now.FormatRFC3339());
    auto [sched, perr] = schedule::FromString(QuietSchedule(now));
    ASSERT_FALSE(perr) << perr.Text();
    auto [first, ferr] = sched.GetNext(Time(), kAgentID);
    ASSERT_FALSE(ferr) << ferr.Text();
    EXPECT_LT(first, now);
    auto [next, nerr] = sched.GetNext(now, kAgentID);
    ASSERT_FALSE(nerr) << nerr.Text();
    EXPECT_GT(next.Sub(now), std::chrono::hours(48));
  }
}

}  // namespace
}  // namespace strova::testsupport
