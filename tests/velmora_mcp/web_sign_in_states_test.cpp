// The spent Hub callback states: each serves one callback while its sign-in
// is live; only expired ones are forgotten, and a set full of live ones
// turns a callback away for now instead of calling its state spent.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velmora_mcp/web/sign_in_states.hpp"

namespace velmora_mcp::web {
namespace {

using Outcome = SpentSignInStates::Outcome;

TEST(SpentSignInStates, AStateServesOneCallbackWhileItsSignInIsLive) {
  SpentSignInStates spent(10);
  EXPECT_EQ(spent.spend("a", 1600, 1000).outcome, Outcome::spent);
  EXPECT_EQ(spent.spend("a", 1600, 1000).outcome, Outcome::used_already);
  EXPECT_EQ(spent.spend("b", 1600, 1000).outcome, Outcome::spent);
  // Live up to its expiry second, and remembered as long.
  EXPECT_EQ(spent.spend("a", 1600, 1600).outcome, Outcome::used_already);
  EXPECT_EQ(spent.spend("c", 1600, 1600).outcome, Outcome::spent);
  // After it, refused whether spent or not.
  EXPECT_EQ(spent.spend("a", 1600, 1601).outcome, Outcome::expired);
  EXPECT_EQ(spent.spend("d", 1600, 1601).outcome, Outcome::expired);
}

TEST(SpentSignInStates, OfCallbacksRacingWithOneStateOneIsSpent) {
  SpentSignInStates spent(10);
  std::atomic<int> first{0};
  std::vector<std::thread> callbacks;
  for (int i = 0; i < 16; ++i) {
    callbacks.emplace_back([&] {
      if (spent.spend("raced", 1600, 1000).outcome == Outcome::spent) ++first;
    });
  }
  for (auto& t : callbacks) t.join();
  EXPECT_EQ(first, 1);
}

TEST(SpentSignInStates, FullOfLiveStatesACallbackIsTurnedAwayUntilTheFirstExpires) {
  SpentSignInStates spent(2);
  EXPECT_EQ(spent.spend("first", 1600, 1000).outcome, Outcome::spent);
  EXPECT_EQ(spent.spend("second", 1700, 1000).outcome, Outcome::spent);
  const auto busy = spent.spend("third", 1800, 1100);
  EXPECT_EQ(busy.outcome, Outcome::full);
  EXPECT_EQ(busy.retry_after, 501);  // at 1601 "first" has expired
  // The states it holds are still known as spent, not forgotten for room.
  EXPECT_EQ(spent.spend("first", 1600, 1100).outcome, Outcome::used_already);
  EXPECT_EQ(spent.spend("second", 1700, 1100).outcome, Outcome::used_already);
  EXPECT_EQ(spent.spend("third", 1800, 1600).outcome, Outcome::full);
  // The turned-away state was not spent: its retry, once room is made, goes on.
  EXPECT_EQ(spent.spend("third", 1800, 1100 + busy.retry_after).outcome, Outcome::spent);
  EXPECT_EQ(spent.spend("third", 1800, 1601).outcome, Outcome::used_already);
  EXPECT_EQ(spent.spend("second", 1700, 1601).outcome, Outcome::used_already);
}

}  // namespace
}  // namespace velmora_mcp::web
