/*
 * Pins the UTC date helpers: format_millis writes the date and minute only for times after the
 * epoch, format_ymd_utc writes the day for any time in years -9999 through 9999 and floors toward
 * earlier days, and parse_ymd_to_ms_utc turns a strict YYYY-MM-DD into that day's midnight or
 * throws velmora::Error naming the text.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "velmora_client/output.hpp"

namespace {

using namespace velmora_client::output;

// The last millisecond the date helpers accept; one more gives no date from either formatter.
constexpr std::int64_t kLastMsOf9999 = 253402300799999;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(FormatMillis, UtcDateAndMinutes) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {1, "1970-01-01 00:00"},
      {999, "1970-01-01 00:00"},
      {1718447400000, "2024-06-15 10:30"},
      {1718447459999, "2024-06-15 10:30"},  // seconds are dropped, not rounded
      {951782400000, "2000-02-29 00:00"},
      {kLastMsOf9999, "9999-12-31 23:59"},
      {0, "unknown-date"},
      {-5, "unknown-date"},
      {kMin, "unknown-date"},
      {kLastMsOf9999 + 1, "unknown-date"},
      {kMax, "unknown-date"},
  };
  // Zero and negative times count as unknown here, though format_ymd_utc accepts them.
  for (const auto& c : cases) EXPECT_EQ(format_millis(c.ms), c.text) << c.ms;
}

TEST(FormatYmdUtc, UtcDayRoundedDownToWholeSeconds) {
  struct Case {
    std::int64_t ms;
    std::optional<std::string> text;
  } cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {-86400000, "1969-12-31"},
      {-86400001, "1969-12-30"},
      {1718447400000, "2024-06-15"},
      {kLastMsOf9999, "9999-12-31"},
      {kLastMsOf9999 + 1, std::nullopt},
      {kMax, std::nullopt},
      {kMin, std::nullopt},
      {-62167219200000, "0000-01-01"},
      {-62167219200001, "-0001-12-31"},
      {-377705116800000, "-9999-01-01"},
      {-377705116800001, std::nullopt},
  };
  // -1 ms lands on 1969-12-31 because the day is floored, not truncated toward zero; -86400000 is
  // exactly one day back, and one more millisecond steps to 1969-12-30. Year 0 prints as 0000 and
  // the year before it as -0001.
  for (const auto& c : cases) EXPECT_EQ(format_ymd_utc(c.ms), c.text) << c.ms;
}

TEST(ParseYmd, MidnightUtcOfExistingDays) {
  struct Case {
    const char* text;
    std::int64_t ms;
  } cases[] = {
      {"1970-01-01", 0},
      {"1970-01-02", 86400000},
      {"1969-12-31", -86400000},
      {"2024-02-29", 1709164800000},
      {"2024-06-15", 1718409600000},
      {"9999-12-31", 253402214400000},
      {"0000-01-01", -62167219200000},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ymd_to_ms_utc(c.text), c.ms) << c.text;
}

TEST(ParseYmd, RefusesAnythingButAnExistingFullDate) {
  for (const char* bad : {"2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10", "2024-01-00", "2024-1-5",
                          "2024-06-15 ", " 2024-06-15", "2024-06-15T00:00", "20240615", "2024/06/15", "",
                          "+024-06-15", "2024-0a-15", "\xef\xbc\x92\x30\x32\x34-06-15"}) {
    try {
      parse_ymd_to_ms_utc(bad);
      ADD_FAILURE() << "accepted `" << bad << "`";
    } catch (const velmora::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("expected YYYY-MM-DD, got `") + bad + "`");
    }
  }
}

TEST(ParseYmd, RoundTripsThroughFormat) {
  for (const char* day : {"1970-01-01", "1999-12-31", "2024-02-29", "2100-03-01"}) {
    EXPECT_EQ(format_ymd_utc(parse_ymd_to_ms_utc(day)), day);
    // One millisecond before a midnight must fall on the same day as a whole day before it, which
    // holds only with flooring.
    EXPECT_EQ(format_ymd_utc(parse_ymd_to_ms_utc(day) - 1),
              format_ymd_utc(parse_ymd_to_ms_utc(day) - 86400000));
  }
}

}  // namespace
