/*
 * Tests the allowlist module against an in-memory SQLite pool. Timestamps format as UTC minutes
 * only for years -9999 through 9999 and fall back to bare digits outside that range. Removal
 * reports whether a row was deleted, and entries are matched with their exact case. A blank entry
 * is refused, the error carries an outer context over the cause, and nothing is stored.
 */
#include "velmora_mcp/allowlist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_chain.hpp"
#include "velmora_mcp/db/open.hpp"

namespace {

namespace allowlist = velmora_mcp::allowlist;
using ::testing::ElementsAre;
using velmora::testing::chain_of;

// The table brackets both ends of the calendar. 253402300799 is the last minute of year 9999, and
// one second later prints as digits. -377705116800 is the first second of year -9999, and one
// second earlier prints as digits. INT64_MIN prints as its plain digits.
TEST(FormatTimestamp, GivesUtcMinutesWithinTheCalendarAndDigitsOutside) {
  struct Case {
    std::int64_t secs;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {0, "1970-01-01 00:00 UTC"},
           {59, "1970-01-01 00:00 UTC"},  // seconds are dropped, not rounded
           {-1, "1969-12-31 23:59 UTC"},
           {1'700'000'000, "2023-11-14 22:13 UTC"},
           {253402300799, "9999-12-31 23:59 UTC"},
           {253402300800, "253402300800"},
           {-377705116800, "-9999-01-01 00:00 UTC"},
           {-377705116801, "-377705116801"},
           {-62135596800, "0001-01-01 00:00 UTC"},
           {INT64_MIN, "-9223372036854775808"},
       }) {
    EXPECT_EQ(allowlist::format_timestamp(c.secs), c.text) << c.secs;
  }
}

// "Alice" and "alice" are stored as two separate rows. So "ALICE" matches neither, and the second
// removal of "alice" finds nothing left and returns false.
TEST(Allowlist, RemoveSaysWhetherTheEntryWasThere) {
  auto pool = velmora_mcp::db::open("sqlite::memory:");
  allowlist::add(pool, "Alice", "cli");
  allowlist::add(pool, "alice", std::nullopt);
  EXPECT_FALSE(allowlist::remove(pool, "ALICE"));
  EXPECT_TRUE(allowlist::remove(pool, "alice"));
  EXPECT_FALSE(allowlist::remove(pool, "alice"));
  auto rest = allowlist::list(pool);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].hub_login_or_email, "Alice");
  EXPECT_EQ(rest[0].added_by, "cli");
}

TEST(Allowlist, ABlankAllowlistEntryIsRefused) {
  auto pool = velmora_mcp::db::open("sqlite::memory:");
  // Blankness covers more than the empty string: a space, a tab and the U+3000 ideographic space
  // are all refused.
  for (const std::string entry : {"", " ", "\t\u3000"}) {
    EXPECT_THAT(
        chain_of([&] { allowlist::add(pool, entry, "cli"); }),
        ElementsAre("adding allowlist entry", "the allowlist entry is blank: give a Hub login or email"))
        << "[" << entry << "]";
  }
  // A refused add leaves no row behind, not even a partial one.
  EXPECT_TRUE(allowlist::list(pool).empty());
}

}  // namespace
