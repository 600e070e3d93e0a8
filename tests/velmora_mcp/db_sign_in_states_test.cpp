// The spent Hub sign-in states in the store: each serves one callback while
// its sign-in is live, however many others are spent, and housekeeping
// forgets only the expired ones.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "velmora_mcp/db/connection.hpp"
#include "velmora_mcp/db/housekeeping.hpp"
#include "velmora_mcp/db/migrate.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace {

namespace db = velmora_mcp::db;
using Spend = db::SignInStateSpend;
using velmora::testing::TempDir;

std::function<std::int64_t()> at(std::int64_t now) {
  return [now] { return now; };
}

TEST(SpentSignInStates, AStateServesOneCallbackWhileItsSignInIsLive) {
  auto pool = db::open("sqlite::memory:");
  struct Case {
    const char* state;
    std::int64_t now;
    Spend expected;
  };
  const Case cases[] = {
      {"a", 1000, Spend::spent},
      {"a", 1000, Spend::used_already},
      {"b", 1000, Spend::spent},
      // Live up to its expiry second, and remembered as long.
      {"a", 1600, Spend::used_already},
      {"c", 1600, Spend::spent},
      // After it, refused whether spent or not, and never stored: the same
      // state at an earlier clock is still new.
      {"a", 1601, Spend::expired},
      {"d", 1601, Spend::expired},
      {"d", 1600, Spend::spent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " at " + std::to_string(c.now));
    EXPECT_EQ(db::spend_sign_in_state(pool, c.state, 1600, at(c.now)), c.expected);
  }
}

// Housekeeping deletes the expired states, in the same turn as spends: a
// callback that read its clock before the deletion and spends after it
// finds its state expired by the clock it reads in its turn, never new.
TEST(SpentSignInStates, HousekeepingForgetsOnlyExpiredStates) {
  auto pool = db::open("sqlite::memory:");
  for (std::int64_t expiry : {1500, 1599, 1600, 1700}) {
    ASSERT_EQ(db::spend_sign_in_state(pool, "s" + std::to_string(expiry), expiry, at(1000)), Spend::spent);
  }
  db::housekeep(pool, db::HousekeepingRules{}, 1600);
  EXPECT_EQ(db::delete_expired_sign_in_states(pool, 1600), 0u);  // the two expired ones are gone
  EXPECT_EQ(db::spend_sign_in_state(pool, "s1600", 1600, at(1600)), Spend::used_already);
  EXPECT_EQ(db::spend_sign_in_state(pool, "s1700", 1700, at(1600)), Spend::used_already);
  std::int64_t clock = 1599;
  EXPECT_EQ(db::spend_sign_in_state(pool, "s1599", 1599, [&] { return clock++; }), Spend::expired);
  EXPECT_EQ(db::spend_sign_in_state(pool, "s1599", 1599, at(1599)), Spend::spent);
  EXPECT_EQ(db::delete_expired_sign_in_states(pool, 1701), 3u);
}

// A crowd of late callbacks never queues for the store's write turn.
TEST(SpentSignInStates, AnExpiredStateIsRefusedWithoutWaitingForTheStore) {
  db::PoolOptions options;
  options.acquire_timeout = std::chrono::milliseconds(100);
  auto pool = db::Pool::connect(db::parse_database_url("sqlite::memory:"), options);
  db::MIGRATOR.run(pool);
  auto writer = velmora_mcp::db::detail::PoolAccess::acquire_for_write(pool);
  EXPECT_EQ(db::spend_sign_in_state(pool, "late", 1600, at(1601)), Spend::expired);
}

TEST(SpentSignInStates, OfCallbacksRacingWithOneStateOneSpendsIt) {
  TempDir dir;
  auto pool = db::open("sqlite://" + (dir / "state.db").string());
  for (int round = 0; round < 5; ++round) {
    const std::string state = "raced-" + std::to_string(round);
    std::atomic<int> first{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> callbacks;
    for (int i = 0; i < 16; ++i) {
      callbacks.emplace_back([&] {
        const auto spend = db::spend_sign_in_state(pool, state, 1600, at(1000));
        ++(spend == Spend::spent ? first : refused);
      });
    }
    for (auto& t : callbacks) t.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(refused, 15);
  }
}

}  // namespace
