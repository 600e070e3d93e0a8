/*
 * Checks the text form of durations: days of six hours, then hours and minutes, with zero parts
 * left out, leftover seconds dropped, and a minus sign only when at least a whole minute remains.
 * The minutes form must agree with the seconds form for the same span.
 */
#include "velmora_client/duration.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using velmora_client::duration::humanize_duration;
using velmora_client::duration::humanize_minutes;

TEST(HumanizeDuration, CountsSixHourDays) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0m"},         {59, "0m"},          {90 * 60, "1h 30m"},
      {6 * 3600, "1d"},  {7 * 3600, "1d 1h"}, {8 * 3600 + 300, "1d 2h 5m"},
      {30 * 3600, "5d"}, {21599, "5h 59m"},   {21600, "1d"},
      {21660, "1d 1m"},  {60, "1m"},          {3600, "1h"},
      {3600 + 59, "1h"},
  };
  // Each failure names the seconds count of its case, since the table holds many.
  for (const auto& c : cases) EXPECT_EQ(humanize_duration(seconds(c.seconds)), c.text) << c.seconds;
}

TEST(HumanizeDuration, MinutesMatchTheSecondsForm) {
  for (std::int64_t m : {0, 1, 59, 60, 90, 359, 360, 361, 485, 1800}) {
    EXPECT_EQ(humanize_minutes(m), humanize_duration(seconds(m * 60))) << m;
  }
}

TEST(HumanizeDuration, HugeAndNegativeCountsNeitherOverflowNorWrap) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // At 360 minutes a day, 9223372036854775807 minutes are 25620477880152155 days and 7 minutes;
  // the minimum's magnitude is one larger, hence 8m, a magnitude that no int64 can hold.
  EXPECT_EQ(humanize_minutes(max), "25620477880152155d 7m");
  EXPECT_EQ(humanize_minutes(min), "-25620477880152155d 8m");
  EXPECT_EQ(humanize_duration(seconds(min)), "-427007964669202d 3h 30m");
  EXPECT_EQ(humanize_minutes(-90), "-1h 30m");
  // Thirty seconds is under a minute, so nothing is left to print but 0m, and no sign is shown.
  EXPECT_EQ(humanize_duration(seconds(-30)), "0m");
}

}  // namespace
