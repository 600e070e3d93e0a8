// The MCP session table of the HTTP service: owners, idle expiry on an
// injected clock, and the per-user cap.

#include <gtest/gtest.h>

#include <set>

#include "velmora_mcp/server.hpp"
#include "velmora_mcp/web/mcp/sessions.hpp"

namespace velmora_mcp::web {
namespace {

// A clock that moves only when a test calls advance. McpSessions reads it through the lambda in
// its limits, so idle times are exact to the second.
struct ManualClock {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  void advance(std::chrono::seconds d) { now += d; }
};

struct McpSessionsTest : ::testing::Test {
  ManualClock clock;
  // Limits for every test: sessions end after 30 minutes idle, a user may hold 64, and the time is
  // read from the manual clock on each call.
  McpSessions sessions{McpSessionLimits{std::chrono::minutes(30), 64, [this] { return clock.now; }}};

  // Each call builds a new server session with no client and no tools. The table only stores it
  // under an id, so distinct objects are all the tests need.
  static std::shared_ptr<server::Session> session() {
    return std::make_shared<server::Session>(std::make_shared<server::VelmoraMcpServer>(
        server::ClientSource::single(nullptr), std::vector<tools::Tool>{}));
  }
};

// Twenty ids opened for one user must each be 43 bytes of printable ASCII other than space (0x21
// to 0x7e), and all twenty must differ.
TEST_F(McpSessionsTest, IdsAreLongRandomVisibleAscii) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = sessions.open(7, session())->id();
    EXPECT_EQ(id.size(), 43u) << id;
    for (char c : id) EXPECT_TRUE(c >= 0x21 && c <= 0x7e) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
}

// Both find and end take the owner. A wrong or absent owner sees nothing, and a refused end leaves
// the session in place. Ending an id that is already gone returns false.
TEST_F(McpSessionsTest, ASessionBelongsToItsOwner) {
  auto entry = sessions.open(7, session());
  EXPECT_EQ(sessions.find(entry->id(), 7), entry);
  EXPECT_EQ(sessions.find(entry->id(), 8), nullptr);
  EXPECT_EQ(sessions.find(entry->id(), std::nullopt), nullptr);
  EXPECT_FALSE(sessions.end(entry->id(), 8));
  EXPECT_EQ(sessions.find(entry->id(), 7), entry);
  EXPECT_TRUE(sessions.end(entry->id(), 7));
  EXPECT_EQ(sessions.find(entry->id(), 7), nullptr);
  EXPECT_FALSE(sessions.end(entry->id(), 7));
}

TEST_F(McpSessionsTest, AnIdleSessionEndsAtTheLimitAndUseKeepsItAlive) {
  auto kept = sessions.open(7, session());
  auto idle = sessions.open(7, session());
  clock.advance(std::chrono::minutes(20));
  // A successful find counts as use: kept's idle time restarts at minute 20.
  ASSERT_NE(sessions.find(kept->id(), 7), nullptr);
  clock.advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  // This find restarts idle's idle time too, at 29:59.
  EXPECT_NE(sessions.find(idle->id(), 7), nullptr) << "one second short of the limit";
  clock.advance(std::chrono::minutes(30));
  // Now 59:59. Kept was last used at 20:00, so it has been idle 39:59. Idle was last used at
  // 29:59, so it has been idle exactly 30:00. An idle time equal to the limit already ends a
  // session.
  EXPECT_EQ(sessions.find(kept->id(), 7), nullptr);
  EXPECT_EQ(sessions.find(idle->id(), 7), nullptr);
}

// While a Busy for the entry lives, sweep skips it however far the clock runs. Leaving the scope
// restarts its idle time from that moment.
TEST_F(McpSessionsTest, ASessionWithARequestRunningIsNotIdle) {
  auto entry = sessions.open(7, session());
  {
    McpSessions::Busy busy(sessions, entry);
    clock.advance(std::chrono::hours(2));
    EXPECT_EQ(sessions.sweep(), 0u);
    EXPECT_EQ(sessions.find(entry->id(), 7), entry);
  }
  clock.advance(std::chrono::minutes(29));
  EXPECT_EQ(sessions.sweep(), 0u) << "idle time counts from the end of the request";
  clock.advance(std::chrono::minutes(1));
  // 29 minutes plus one reaches exactly the limit. Sweep returns how many sessions it ended, here
  // 1.
  EXPECT_EQ(sessions.sweep(), 1u);
  EXPECT_EQ(sessions.size(), 0u);
}

// User 7 opens 64 sessions a second apart, so opened[0] has been idle longest and opened[63]
// least. Opening a 65th must end one: the one idle longest that is not busy and was not used
// since.
TEST_F(McpSessionsTest, The65thSessionOfAUserEndsTheOneIdleLongest) {
  std::vector<std::shared_ptr<McpSessions::Entry>> opened;
  for (int i = 0; i < 64; ++i) {
    opened.push_back(sessions.open(7, session()));
    clock.advance(std::chrono::seconds(1));
  }
  // User 8's session is outside user 7's cap and must survive the eviction.
  auto other_user = sessions.open(8, session());
  // The oldest is busy, so the second oldest goes.
  McpSessions::Busy busy(sessions, opened[0]);
  ASSERT_NE(sessions.find(opened[2]->id(), 7), nullptr);  // used again: no longer idle longest
  auto newest = sessions.open(7, session());
  // 64 of user 7, plus user 8's, plus newest, minus the evicted opened[1], makes 65.
  EXPECT_EQ(sessions.size(), 65u);
  EXPECT_NE(sessions.find(opened[0]->id(), 7), nullptr);
  EXPECT_EQ(sessions.find(opened[1]->id(), 7), nullptr);
  EXPECT_NE(sessions.find(opened[2]->id(), 7), nullptr);
  EXPECT_NE(sessions.find(newest->id(), 7), nullptr);
  EXPECT_NE(sessions.find(other_user->id(), 8), nullptr);
}

}  // namespace
}  // namespace velmora_mcp::web
