// The day window of `vel work check`, with the clock and the time zone given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "vel/commands/work/check.hpp"

namespace {

using namespace std::chrono;
using vel::commands::work::check::LocalClock;
using vel::commands::work::check::Window;
using vel::commands::work::check::window_for_date_ms;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMarch5 = 1'709'596'800'000;  // 2024-03-05 00:00 UTC

// Builds a clock at a fixed UTC millisecond instant with an optional zone offset, so no test reads
// the real clock or zone.
LocalClock at(std::int64_t utc_ms, std::optional<seconds> offset) {
  return LocalClock{system_clock::time_point{milliseconds{utc_ms}}, offset};
}

TEST(WorkCheckWindow, AGivenDateIsThatUtcDayWhateverTheZone) {
  // At UTC+2 the clock is already on the named day locally, yet an explicit date always spans its
  // UTC midnight to the next, labelled with the text given.
  const auto clock = at(kMarch5 - hours(1) / milliseconds(1), hours(2));
  EXPECT_EQ(window_for_date_ms("2024-03-05", clock), (Window{kMarch5, kMarch5 + kDay, "2024-03-05"}));
  EXPECT_EQ(window_for_date_ms("1970-01-01", clock), (Window{0, kDay, "1970-01-01"}));
  // Counting back across the leap day gives five days before kMarch5, and a date before 1970 gives
  // a negative start.
  EXPECT_EQ(window_for_date_ms("2024-02-29", clock).start, kMarch5 - 5 * kDay);
  EXPECT_EQ(window_for_date_ms("1969-12-31", clock).start, -kDay);
}

TEST(WorkCheckWindow, TodayIsLocalMidnightAtThePresentOffset) {
  const std::int64_t hour = 3'600'000;
  struct Case {
    std::int64_t now;
    std::optional<seconds> offset;
    std::int64_t start;
  };
  for (const Case& c : {
           // 01:30 on 5 March at UTC+02:00 is 23:30 UTC on 4 March.
           Case{kMarch5 - hour / 2, hours(2), kMarch5 - 2 * hour},
           // 23:00 on 4 March at UTC-05:00 is 04:00 UTC on 5 March.
           Case{kMarch5 + 4 * hour, -hours(5), kMarch5 - kDay + 5 * hour},
           Case{kMarch5, seconds(0), kMarch5},
           Case{kMarch5 + kDay - 1, std::nullopt, kMarch5},
           // Before 1970 the local day still starts at its own midnight.
           Case{-1, std::nullopt, -kDay},
       }) {
    // Without a date the window runs from local midnight, taken back to UTC, for one day and is
    // labelled today; in the nullopt rows the result matches a zero offset.
    EXPECT_EQ(window_for_date_ms(std::nullopt, at(c.now, c.offset)),
              (Window{c.start, c.start + kDay, "today"}))
        << c.now;
  }
}

TEST(WorkCheckWindow, RefusesAnythingButAnExistingZeroPaddedDate) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Wrong digit counts or a sign give invalid characters, impossible months or days give out of
  // range, extra text gives trailing input and short text gives premature end.
  for (const Case& c :
       {Case{"2024-3-5", "input contains invalid characters"},
        Case{"24-03-05", "input contains invalid characters"}, Case{"2024-02-30", "input is out of range"},
        Case{"2023-02-29", "input is out of range"}, Case{"2024-13-01", "input is out of range"},
        Case{"2024-00-10", "input is out of range"}, Case{" 2024-03-05", "input contains invalid characters"},
        Case{"2024-03-05 ", "trailing input"}, Case{"2024-03-05T00:00", "trailing input"},
        Case{"2024-03", "premature end of input"}, Case{"", "premature end of input"},
        Case{"+2024-03-05", "input contains invalid characters"}}) {
    try {
      window_for_date_ms(std::string(c.text), at(0, std::nullopt));
      ADD_FAILURE() << c.text;
    } catch (const velmora::Error& e) {
      // Catching velmora::Error lets the exact message be checked; any other exception type fails
      // the test.
      EXPECT_EQ(std::string(e.what()), std::string("--date `") + c.text + "` not YYYY-MM-DD: " + c.reason);
    }
  }
}

}  // namespace
