// The ledger's policy for what requests take once their bodies have
// arrived: a user's part, the floor each user keeps, the shared total, the
// anonymous part, what a request that has sent something to the tracker
// gets instead of a refusal (a wait for room, or `too_large` when no room
// can come), and `too_large` for work that could never fit. What a
// request's answer becomes when its work failed for memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/ledger.hpp"
#include "velmora_mcp/web/server/request_memory.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web {
namespace {

using namespace std::chrono_literals;
using velmora::memory::Taken;

// Total above the floors 100, part 40, floor 10, anonymous part 30.
ServiceLimits bounds() {
  return ServiceLimits{.buffered_mcp_bodies_limit = 100,
                       .buffered_mcp_bodies_per_user = 40,
                       .buffered_large_bodies_limit = 100,
                       .buffered_small_bodies_limit = 100,
                       .buffered_tiny_bodies_limit = 100,
                       .held_requests_limit = 100,
                       .held_requests_per_user = 40,
                       .held_floor_per_user = 10,
                       .held_anonymous_limit = 30};
}

// What the work of a request has sent to the tracker.
enum class Sent { nothing, a_read, a_change };

void send(RequestMemory& memory, Sent sent) {
  if (sent == Sent::a_read) memory.sent();
  if (sent == Sent::a_change) memory.committed();
}

// One row: what is held before, then a take and its answer.
struct Case {
  const char* name;
  // Takes granted before the one looked at: (owner, bytes, by the taker
  // itself).
  std::vector<std::tuple<Ledger::Owner, std::size_t, bool>> before;
  Ledger::Owner owner;
  std::size_t bytes;
  Sent sent;
  bool may_refuse;
  Taken expected;
};

TEST(LedgerPolicy, TakesAreGrantedWithinThePartTheFloorAndTheTotal) {
  const Case cases[] = {
      {"within the part", {}, 1, 40, Sent::nothing, true, Taken::granted},
      {"past the part before anything is sent", {{1, 30, false}}, 1, 11, Sent::nothing, true, Taken::no_room},
      {"past the part, counted anyway when told late",
       {{1, 30, false}},
       1,
       11,
       Sent::nothing,
       false,
       Taken::granted},
      // Users 2, 3 and 4 draw 30 each above their floors, user 5 the last 10.
      {"the floor when the total is full",
       {{2, 40, false}, {3, 40, false}, {4, 40, false}, {5, 20, false}},
       1,
       10,
       Sent::nothing,
       true,
       Taken::granted},
      {"past the floor when the total is full",
       {{2, 40, false}, {3, 40, false}, {4, 40, false}, {5, 20, false}},
       1,
       11,
       Sent::nothing,
       true,
       Taken::no_room},
      {"anonymous within its part", {}, std::nullopt, 30, Sent::nothing, true, Taken::granted},
      {"anonymous past its part",
       {{std::nullopt, 20, false}},
       std::nullopt,
       11,
       Sent::nothing,
       true,
       Taken::no_room},
      // The heads being read are anonymous: a new request is read whatever
      // users hold.
      {"anonymous keeps a floor when the total is full",
       {{2, 40, false}, {3, 40, false}, {4, 40, false}, {5, 20, false}},
       std::nullopt,
       10,
       Sent::nothing,
       true,
       Taken::granted},
      {"anonymous past its floor when the total is full",
       {{2, 40, false}, {3, 40, false}, {4, 40, false}, {5, 20, false}},
       std::nullopt,
       11,
       Sent::nothing,
       true,
       Taken::no_room},
      // No wait could make room for what it holds itself.
      {"before anything is sent, past what the part could ever hold",
       {},
       1,
       41,
       Sent::nothing,
       true,
       Taken::too_large},
      {"before anything is sent, past the part with only itself holding",
       {{1, 30, true}},
       1,
       11,
       Sent::nothing,
       true,
       Taken::too_large},
      {"anonymous, past what its part could ever hold",
       {},
       std::nullopt,
       31,
       Sent::nothing,
       true,
       Taken::too_large},
      {"after a read, past what the part could ever hold", {}, 1, 41, Sent::a_read, true, Taken::too_large},
      {"after commit, past what the part could ever hold", {}, 1, 41, Sent::a_change, true, Taken::too_large},
      {"after commit, past the part with only itself holding",
       {{1, 30, true}},
       1,
       11,
       Sent::a_change,
       true,
       Taken::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger(bounds());
    std::vector<std::shared_ptr<RequestMemory>> held;
    std::shared_ptr<RequestMemory> own;
    for (const auto& [owner, bytes, itself] : c.before) {
      auto memory = ledger.open(owner);
      ASSERT_EQ(memory->take(bytes, true), Taken::granted);
      if (itself) {
        own = memory;
      } else {
        held.push_back(memory);
      }
    }
    if (!own) own = ledger.open(c.owner);
    send(*own, c.sent);
    EXPECT_EQ(own->take(c.bytes, c.may_refuse), c.expected);
    if (c.expected != Taken::granted) {
      EXPECT_EQ(own->refusal(), c.expected);
    } else {
      EXPECT_FALSE(own->refusal());
    }
  }
}

// What all users hold above their floors stays within the total, however
// many users each hold their part.
TEST(LedgerPolicy, AllUsersAboveTheirFloorsStayWithinTheTotal) {
  Ledger ledger(bounds());
  std::vector<std::shared_ptr<RequestMemory>> users;
  std::size_t granted = 0;
  for (std::int64_t user = 1; user <= 8; ++user) {
    auto memory = users.emplace_back(ledger.open(user));
    for (int i = 0; i < 40; ++i) {
      if (memory->take(1, true) == Taken::granted) ++granted;
    }
  }
  EXPECT_EQ(ledger.shared(), 100u);
  // Each of the eight keeps its floor; the total holds the rest.
  EXPECT_EQ(granted, 100u + 8 * 10);
  EXPECT_EQ(ledger.held(), granted);
}

// Memory gives back what it took when it ends, and never more than it
// holds: a thread may free blocks another request took.
TEST(LedgerPolicy, GivingBackNeverCountsBelowNothing) {
  Ledger ledger(bounds());
  auto first = ledger.open(1);
  auto second = ledger.open(1);
  ASSERT_EQ(first->take(25, true), Taken::granted);
  ASSERT_EQ(second->take(5, true), Taken::granted);
  second->give_back(20);
  EXPECT_EQ(second->held(), 0u);
  EXPECT_EQ(ledger.held(1), 25u);
  EXPECT_EQ(ledger.shared(), 15u);
  first.reset();
  EXPECT_EQ(ledger.held(1), 0u);
  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(ledger.shared(), 0u);
}

// Once its work has sent a request to the tracker, a read or a change, a
// take past the part waits until another request of its owner gives back,
// then is granted: the tracker's work for it is not thrown away.
TEST(LedgerPolicy, AfterARequestIsSentATakeWaitsForRoomThenIsGranted) {
  for (const Sent sent : {Sent::a_read, Sent::a_change}) {
    SCOPED_TRACE(sent == Sent::a_read ? "a read" : "a change");
    Ledger ledger(bounds());
    auto answer = ledger.open(1);
    ASSERT_EQ(answer->take(30, true), Taken::granted);
    auto call = ledger.open(1);
    send(*call, sent);
    auto taken = std::async(std::launch::async, [&] { return call->take(20, true); });
    const bool waited = taken.wait_for(200ms) == std::future_status::timeout;
    EXPECT_TRUE(waited) << "refused at once";
    answer->give_back(30);
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taken.get(), Taken::granted);
    EXPECT_EQ(ledger.held(1), waited ? 20u : 0u);
  }
}

// What a refusal drill is answered, as the ledger would answer no room:
// work that has sent a request to the tracker, a read or a change, would
// wait for room, so only room that can never come refuses it; a client
// gone and a service stopping say so.
TEST(LedgerPolicy, ADrillsRefusalIsForGoodOnceARequestIsSent) {
  enum class Then { nothing, client_gone, stopping };
  const std::tuple<Sent, Then, Taken> rows[] = {
      {Sent::nothing, Then::nothing, Taken::no_room},
      {Sent::a_read, Then::nothing, Taken::too_large},
      {Sent::a_change, Then::nothing, Taken::too_large},
      {Sent::nothing, Then::stopping, Taken::stopping},
      {Sent::a_change, Then::stopping, Taken::stopping},
      {Sent::a_change, Then::client_gone, Taken::client_gone},
  };
  for (const auto& [sent, then, expected] : rows) {
    SCOPED_TRACE(fmt::format("sent {}, then {}", static_cast<int>(sent), static_cast<int>(then)));
    Ledger ledger(bounds());
    auto memory = ledger.open(1);
    send(*memory, sent);
    if (then == Then::stopping) ledger.stop();
    if (then == Then::client_gone) memory->abandon();
    EXPECT_EQ(memory->refuse(), expected);
    EXPECT_EQ(memory->refusal(), expected);
  }
}

// A wait ends refused, for good, when no room can come, saying why: its
// client went, or the service stops.
TEST(LedgerPolicy, AWaitForRoomEndsWhenNoRoomCanCome) {
  struct Row {
    const char* name;
    void (*end)(Ledger&, RequestMemory& waiting);
    Taken why;
  };
  const Row rows[] = {
      {"its client went", [](Ledger&, RequestMemory& waiting) { waiting.abandon(); }, Taken::client_gone},
      {"the service stops", [](Ledger& ledger, RequestMemory&) { ledger.stop(); }, Taken::stopping},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Ledger ledger(bounds());
    auto other = ledger.open(1);
    ASSERT_EQ(other->take(25, true), Taken::granted);
    auto waiting = ledger.open(1);
    waiting->committed();
    ASSERT_EQ(waiting->take(5, true), Taken::granted);
    auto taken = std::async(std::launch::async, [&] { return waiting->take(11, true); });
    ASSERT_EQ(taken.wait_for(200ms), std::future_status::timeout);
    row.end(ledger, *waiting);
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taken.get(), row.why);
    EXPECT_EQ(waiting->refusal(), row.why);
  }
}

// Calls of one user that each hold part of what they need, beside one
// waiting for its turn (which gives nothing back meanwhile), would wait on
// each other for ever: the oldest goes on past the part, alone, and the
// younger one gets its room once the oldest gives back.
TEST(LedgerPolicy, CallsWaitingOnEachOtherLetTheOldestGoOn) {
  Ledger ledger(bounds());
  auto queued = ledger.open(1);
  ASSERT_EQ(queued->take(4, true), Taken::granted);
  queued->set_idle(true);
  auto older = ledger.open(1);
  older->committed();
  ASSERT_EQ(older->take(20, true), Taken::granted);
  auto younger = ledger.open(1);
  younger->committed();
  ASSERT_EQ(younger->take(10, true), Taken::granted);
  auto waited = std::async(std::launch::async, [&] { return younger->take(10, true); });
  ASSERT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(older->take(10, true), Taken::granted);
  EXPECT_EQ(ledger.held(1), 44u);
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  older->give_back(30);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), Taken::granted);
  EXPECT_EQ(ledger.held(1), 24u);
}

// When every holder of a user waits for room, only the oldest of them goes
// on past the part: a younger call that finds an older one waiting wakes it
// and keeps waiting, so that the part is passed by one request's holding,
// not by each of theirs.
TEST(LedgerPolicy, OnlyTheOldestWaitingCallGoesOnPastThePart) {
  Ledger ledger(bounds());
  auto older = ledger.open(1);
  older->committed();
  ASSERT_EQ(older->take(20, true), Taken::granted);
  auto younger = ledger.open(1);
  younger->committed();
  ASSERT_EQ(younger->take(10, true), Taken::granted);
  // The younger call still runs, and may give back: the older one waits.
  auto older_took = std::async(std::launch::async, [&] { return older->take(15, true); });
  ASSERT_EQ(older_took.wait_for(200ms), std::future_status::timeout);
  // Now neither runs: the older one goes on, alone.
  auto younger_took = std::async(std::launch::async, [&] { return younger->take(15, true); });
  const bool older_went_on = older_took.wait_for(10s) == std::future_status::ready;
  const bool younger_went_on = younger_took.wait_for(200ms) == std::future_status::ready;
  EXPECT_TRUE(older_went_on) << "the oldest waiting call waits for ever";
  EXPECT_FALSE(younger_went_on) << "a younger call went on past the part beside the oldest";
  // Else its client goes, so that the wait ends.
  if (!older_went_on) older->abandon();
  EXPECT_EQ(older_took.get(), Taken::granted);
  EXPECT_EQ(ledger.held(1), 45u);
  // Once the older one gives back, the younger one has its room.
  older->give_back(35);
  ASSERT_EQ(younger_took.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(younger_took.get(), Taken::granted);
  EXPECT_EQ(ledger.held(1), 25u);
}

// Whether room may come back into a user's part hangs on that user's own
// holders: another user's call that runs gives back into its own part, and
// into the total, never into this one's. So calls of one user that wait on
// each other let the oldest go on, though another user's call runs on and
// holds what it took.
TEST(LedgerPolicy, CallsOfOneUserWaitingOnEachOtherGoOnWhileAnotherUsersCallRuns) {
  Ledger ledger(bounds());
  auto other_user = ledger.open(2);
  other_user->committed();
  ASSERT_EQ(other_user->take(5, true), Taken::granted);
  auto older = ledger.open(1);
  older->committed();
  ASSERT_EQ(older->take(20, true), Taken::granted);
  auto younger = ledger.open(1);
  younger->committed();
  ASSERT_EQ(younger->take(10, true), Taken::granted);
  // Within the total, past the part: each waits for the other.
  auto older_took = std::async(std::launch::async, [&] { return older->take(15, true); });
  ASSERT_EQ(older_took.wait_for(200ms), std::future_status::timeout);
  auto younger_took = std::async(std::launch::async, [&] { return younger->take(15, true); });
  const bool older_went_on = older_took.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(older_went_on) << "the user's calls wait for room that only another user's call could give";
  EXPECT_EQ(younger_took.wait_for(200ms), std::future_status::timeout)
      << "a younger call went on past the part beside the oldest";
  // Else their clients go, so that the waits end.
  if (!older_went_on) {
    older->abandon();
    younger->abandon();
  }
  EXPECT_EQ(older_took.get(), Taken::granted);
  EXPECT_EQ(ledger.held(1), 45u);
  EXPECT_EQ(ledger.held(2), 5u);
  // The other user's call never gave back: the younger one gets its room
  // from the older one.
  older->give_back(35);
  ASSERT_EQ(younger_took.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(younger_took.get(), Taken::granted);
  EXPECT_EQ(ledger.held(1), 25u);
}

// Calls of several users, each at its user's part with nothing else of
// that user running, would each wait for ever: one of them at a time, the
// oldest waiting in the whole service, goes on past the bounds, and the
// next only once it has ended. So the service passes its bounds by one
// call's holding at most, which is within one part, as the guide counts
// it; and every call ends.
TEST(LedgerPolicy, TheWayPastTheBoundIsTakenOnceForTheService) {
  Ledger ledger(bounds());
  constexpr std::int64_t kUsers = 3;
  // Each user has a call waiting for its turn, which gives nothing back
  // meanwhile, and one running; the running one needs 15 more.
  std::vector<std::shared_ptr<RequestMemory>> queued;
  std::vector<std::shared_ptr<RequestMemory>> calls;
  for (std::int64_t user = 1; user <= kUsers; ++user) {
    auto& waits = queued.emplace_back(ledger.open(user));
    ASSERT_EQ(waits->take(20, true), Taken::granted);
    waits->set_idle(true);
    auto& call = calls.emplace_back(ledger.open(user));
    call->committed();
    ASSERT_EQ(call->take(20, true), Taken::granted);
  }
  ASSERT_EQ(ledger.shared(), 90u);
  std::vector<std::future<Taken>> takes;
  for (auto& call : calls) {
    takes.push_back(std::async(std::launch::async, [memory = call.get()] { return memory->take(15, true); }));
  }
  // What the holdings pass the bounds by: above the users' parts, or above
  // the total.
  const auto overrun = [&] {
    std::size_t past_parts = 0;
    for (std::int64_t user = 1; user <= kUsers; ++user) {
      const std::size_t held = ledger.held(user);
      past_parts += held > 40 ? held - 40 : 0;
    }
    const std::size_t shared = ledger.shared();
    return std::max(past_parts, shared > 100 ? shared - 100 : 0);
  };
  std::vector<bool> ended(kUsers, false);
  for (std::int64_t round = 0; round < kUsers; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // One goes on; the others keep waiting.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::size_t> went_on;
    while (went_on.empty() && std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = 0; i < takes.size(); ++i) {
        if (!ended[i] && takes[i].wait_for(10ms) == std::future_status::ready) went_on.push_back(i);
      }
    }
    if (went_on.empty()) {
      // No call goes on: they would wait for ever. Their clients go.
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!ended[i]) calls[i]->abandon();
      }
      FAIL() << "the calls wait on each other for ever";
    }
    std::this_thread::sleep_for(200ms);
    for (std::size_t i = 0; i < takes.size(); ++i) {
      if (!ended[i] && std::find(went_on.begin(), went_on.end(), i) == went_on.end() &&
          takes[i].wait_for(0s) == std::future_status::ready) {
        went_on.push_back(i);
      }
    }
    EXPECT_EQ(went_on.size(), 1u) << "calls of different users went on past the bound together";
    EXPECT_LE(overrun(), 40u);
    for (const std::size_t i : went_on) {
      EXPECT_EQ(takes[i].get(), Taken::granted);
      ended[i] = true;
      calls[i].reset();
    }
    if (went_on.size() > 1) break;
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (ended[i]) continue;
    calls[i]->abandon();
    takes[i].get();
  }
  calls.clear();
  queued.clear();
  EXPECT_EQ(ledger.held(), 0u);
}

// Bytes charged by hand (the heads being read, which go back when their
// clients send the rest) are no room a wait can count on: with every other
// holder waiting for its turn, a request that has reached the tracker and
// finds the total full goes on past it rather than waiting for ever.
TEST(LedgerPolicy, BytesChargedByHandAreNoRoomAWaitCanCountOn) {
  Ledger ledger(bounds());
  auto heads = ledger.charge(std::nullopt, 15);
  ASSERT_TRUE(heads.has_value());
  std::vector<std::shared_ptr<RequestMemory>> queued;
  const std::pair<std::int64_t, std::size_t> held[] = {{1, 35}, {2, 35}, {3, 35}, {4, 30}};
  for (const auto& [user, bytes] : held) {
    auto call = ledger.open(user);
    ASSERT_EQ(call->take(bytes, true), Taken::granted);
    call->set_idle(true);
    queued.push_back(std::move(call));
  }
  ASSERT_EQ(ledger.shared(), 100u);
  auto running = ledger.open(5);
  running->committed();
  ASSERT_EQ(running->take(10, true), Taken::granted);
  auto taken = std::async(std::launch::async, [&] { return running->take(5, true); });
  const bool went_on = taken.wait_for(10s) == std::future_status::ready;
  // Else its client goes, so that the wait ends.
  if (!went_on) running->abandon();
  EXPECT_TRUE(went_on) << "it waits for bytes no one will give back";
  EXPECT_EQ(taken.get(), Taken::granted);
  EXPECT_EQ(ledger.held(5), 15u);
}

// Operators see the bound at work: each reason of a refusal, and a wait
// for room, is written at once, then once a second with the count of
// those held back meanwhile; its fields are the service's own numbers.
TEST(LedgerPolicy, RefusalsAndWaitsAreLoggedOnceASecondPerReasonWithTheirCount) {
  const testing::LogCapture capture("info");
  constexpr std::size_t kEach = 5;
  constexpr std::size_t kWaits = 3;
  Ledger ledger(bounds());
  const auto other = ledger.open(1);
  ASSERT_EQ(other->take(30, true), Taken::granted);
  for (std::size_t i = 0; i < kEach; ++i) {
    ASSERT_EQ(ledger.open(1)->take(11, true), Taken::no_room);
    ASSERT_EQ(ledger.open(2)->take(41, true), Taken::too_large);
    const auto gone = ledger.open(1);
    gone->committed();
    gone->abandon();
    ASSERT_EQ(gone->take(11, true), Taken::client_gone);
  }
  // Calls that have reached the tracker wait for room, until their clients
  // go.
  std::vector<std::shared_ptr<RequestMemory>> waiting;
  std::vector<std::future<Taken>> waits;
  for (std::size_t i = 0; i < kWaits; ++i) {
    auto& call = waiting.emplace_back(ledger.open(1));
    call->committed();
    waits.push_back(std::async(std::launch::async, [memory = call.get()] { return memory->take(11, true); }));
  }
  for (auto& wait : waits) ASSERT_EQ(wait.wait_for(200ms), std::future_status::timeout);
  for (auto& call : waiting) call->abandon();
  for (auto& wait : waits) ASSERT_EQ(wait.get(), Taken::client_gone);
  ledger.stop();
  for (std::size_t i = 0; i < kEach; ++i) ASSERT_EQ(ledger.open(1)->take(11, true), Taken::stopping);

  struct Reason {
    const char* message;
    std::size_t count;
  };
  const Reason reasons[] = {
      {"request memory refused: no room now, the call may be tried again", kEach},
      {"request memory refused: the request could never fit in its part", kEach},
      {"request memory refused: its client has gone", kEach + kWaits},
      {"request memory refused: the service is stopping", kEach},
      {"a request that has reached the tracker waits for memory", kWaits},
  };
  for (const auto& reason : reasons) {
    SCOPED_TRACE(reason.message);
    ASSERT_EQ(testing::LogCapture::with_message(reason.message).size(), 1u) << "more than one line a second";
  }
  velmora::log::write_repeats(std::chrono::steady_clock::now() + 1s);
  for (const auto& reason : reasons) {
    SCOPED_TRACE(reason.message);
    const auto lines = testing::LogCapture::with_message(reason.message);
    ASSERT_EQ(lines.size(), 2u);
    // The first, then the last of the second with those held back before
    // it.
    EXPECT_EQ(2 + lines[1]["fields"].value("repeated", 0u), reason.count);
    EXPECT_TRUE(lines[1]["fields"].contains("held"));
    EXPECT_TRUE(lines[1]["fields"].contains("user_id"));
  }
}

// A small notification is never refused, whatever its owner holds; a
// larger message is refused before it is parsed when it could not fit.
TEST(LedgerPolicy, ASmallNotificationIsParsedWhateverItsOwnerHolds) {
  Ledger ledger(bounds());
  auto full = ledger.open(1);
  ASSERT_EQ(full->take(40, true), Taken::granted);
  auto cancel = ledger.open(1);
  EXPECT_TRUE(may_parse(*cancel, MessageScan{300, std::nullopt}, 100));
  EXPECT_EQ(cancel->take(100, true), Taken::granted);
  auto call = ledger.open(1);
  EXPECT_FALSE(may_parse(*call, MessageScan{300, server::Json(7)}, 100));
  // Another user still has the floor.
  EXPECT_TRUE(may_parse(*ledger.open(2), MessageScan{10, server::Json(7)}, 10));
  // Refused, a message is refused for room, or for good when its parse
  // could never fit in its owner's part.
  auto waits = ledger.open(1);
  EXPECT_FALSE(may_parse(*waits, MessageScan{10, server::Json(7)}, 10));
  EXPECT_EQ(waits->refusal(), Taken::no_room);
  auto never = ledger.open(2);
  EXPECT_FALSE(may_parse(*never, MessageScan{41, server::Json(7)}, 41));
  EXPECT_EQ(never->refusal(), Taken::too_large);
}

// Work that failed for memory before it sent a change says why (no room
// now: it may be tried again; it could never fit; its client went; the
// service stops) and that nothing was created or changed. After a change
// the tracker answered with a success, its answer says it was carried
// out, why its result is not sent, and names what the call had noted
// before a change went out, never what it only meant to make.
TEST(RequestMemoryAnswers, AFailedAnswerSaysWhetherTheCallWasCarriedOut) {
  const std::string busy =
      "\"code\":-32000,\"message\":\"the server is short of memory for this call; try again later\"";
  const std::string never_fits =
      "\"code\":-32603,\"message\":\"the call needs more memory than one user's calls may hold; nothing was "
      "created or changed\"";
  const std::string client_gone =
      "\"code\":-32603,\"message\":\"the call's client has gone; nothing was created or changed\"";
  const std::string stopping =
      "\"code\":-32603,\"message\":\"server is shutting down; nothing was created or changed\"";
  const std::string carried_out =
      "\"code\":-32603,\"message\":\"the call was carried out, but its result is "
      "too large to send";
  struct Row {
    const char* name;
    // What the call does before its memory fails.
    void (*work)(Ledger&, RequestMemory&, tools::Changes&);
    std::string message;
  };
  const Row rows[] = {
      {"no room, nothing sent",
       [](Ledger& l, RequestMemory& m, tools::Changes&) {
         const auto other = l.open(1);
         ASSERT_EQ(other->take(30, true), Taken::granted);
         ASSERT_EQ(m.take(11, true), Taken::no_room);
       },
       busy},
      {"too large, nothing sent",
       [](Ledger&, RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         ASSERT_EQ(m.take(41, true), Taken::too_large);
       },
       never_fits},
      {"too large after a read",
       [](Ledger&, RequestMemory& m, tools::Changes& c) {
         c.note_coming("article \"Runbook\" in project DEMO");
         m.sent();
         ASSERT_EQ(m.take(41, true), Taken::too_large);
       },
       never_fits},
      {"its client gone, nothing sent",
       [](Ledger& l, RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         const auto other = l.open(1);
         ASSERT_EQ(other->take(30, true), Taken::granted);
         m.abandon();
         ASSERT_EQ(m.take(11, true), Taken::client_gone);
       },
       client_gone},
      {"its client gone after a read",
       [](Ledger& l, RequestMemory& m, tools::Changes&) {
         const auto other = l.open(1);
         ASSERT_EQ(other->take(30, true), Taken::granted);
         m.sent();
         m.abandon();
         ASSERT_EQ(m.take(11, true), Taken::client_gone);
       },
       client_gone},
      {"its client gone after a change",
       [](Ledger& l, RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(200);
         const auto other = l.open(1);
         ASSERT_EQ(other->take(30, true), Taken::granted);
         m.abandon();
         ASSERT_EQ(m.take(11, true), Taken::client_gone);
       },
       "\"code\":-32603,\"message\":\"the call was carried out, but its client has gone before its result "
       "was sent; it created or changed article DEMO-A-7\""},
      {"the service stopping, nothing sent",
       [](Ledger& l, RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         const auto other = l.open(1);
         ASSERT_EQ(other->take(30, true), Taken::granted);
         l.stop();
         ASSERT_EQ(m.take(11, true), Taken::stopping);
       },
       stopping},
      {"the service stopping after a read",
       [](Ledger& l, RequestMemory& m, tools::Changes&) {
         const auto other = l.open(1);
         ASSERT_EQ(other->take(30, true), Taken::granted);
         m.sent();
         l.stop();
         ASSERT_EQ(m.take(11, true), Taken::stopping);
       },
       stopping},
      {"the service stopping after a change",
       [](Ledger& l, RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(200);
         const auto other = l.open(1);
         ASSERT_EQ(other->take(30, true), Taken::granted);
         l.stop();
         ASSERT_EQ(m.take(11, true), Taken::stopping);
       },
       "\"code\":-32603,\"message\":\"the call was carried out, but the server is shutting down before its "
       "result could be sent; it created or changed article DEMO-A-7\""},
      {"a change sent for a known id",
       [](Ledger&, RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(200);
         ASSERT_EQ(m.take(41, true), Taken::too_large);
       },
       carried_out + "; it created or changed article DEMO-A-7\""},
      {"a new one sent, its echo never read",
       [](Ledger&, RequestMemory& m, tools::Changes& c) {
         c.note_coming("article \"Runbook\" in project DEMO");
         m.committed();
         m.change_answered(200);
       },
       carried_out + "; it created or changed article \\\"Runbook\\\" in project DEMO\""},
      {"a new one sent, named by the id of its echo",
       [](Ledger&, RequestMemory& m, tools::Changes& c) {
         c.note_coming("article \"Runbook\" in project DEMO");
         m.committed();
         m.change_answered(200);
         c.note("article DEMO-A-8");
       },
       carried_out + "; it created or changed article DEMO-A-8\""},
      {"a change meant after the last one sent",
       [](Ledger&, RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(200);
         c.note("a comment on issue DEMO-1");
         c.note_coming("issue \"Second\" in project DEMO");
       },
       carried_out + "; it created or changed article DEMO-A-7\""},
      {"two changes sent",
       [](Ledger&, RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(200);
         c.note("a comment on issue DEMO-1");
         m.committed();
         m.change_answered(200);
       },
       carried_out + "; it created or changed article DEMO-A-7, a comment on issue DEMO-1\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Ledger ledger(bounds());
    auto changes = std::make_shared<tools::Changes>();
    auto memory = ledger.open(1, changes);
    row.work(ledger, *memory, *changes);
    EXPECT_EQ(memory_error(*memory, 9, changes.get()).dump(),
              "{\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{" + row.message + "}}");
  }
}

// A call still running when the service stops: when a change has gone out
// for it, its answer says that it may have been carried out and names what
// it noted before then; otherwise that nothing was created or changed, and
// from then on no change goes out for it.
TEST(RequestMemoryAnswers, ACallEndedByTheShutdownSaysWhetherItsChangeWentOut) {
  const std::string nothing = "server is shutting down; nothing was created or changed";
  const std::string may_have = "server is shutting down; the call may have been carried out";
  struct Row {
    const char* name;
    void (*work)(RequestMemory&, tools::Changes&);
    std::string message;
  };
  const Row rows[] = {
      {"nothing sent", [](RequestMemory&, tools::Changes& c) { c.note("article DEMO-A-7"); }, nothing},
      {"a read sent",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.sent();
       },
       nothing},
      {"a change sent",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("a comment on issue DEMO-1");
         m.committed();
       },
       may_have + ": it may have created or changed a comment on issue DEMO-1"},
      {"a new one sent, its id never read",
       [](RequestMemory& m, tools::Changes& c) {
         c.note_coming("article \"Runbook\" in project DEMO");
         m.committed();
       },
       may_have + ": it may have created or changed article \"Runbook\" in project DEMO"},
      {"two changes sent, a third meant",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         c.note("a comment on issue DEMO-1");
         m.committed();
         c.note("issue DEMO-2");
       },
       may_have + ": it may have created or changed article DEMO-A-7, a comment on issue DEMO-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Ledger ledger(bounds());
    auto changes = std::make_shared<tools::Changes>();
    auto memory = ledger.open(1, changes);
    row.work(*memory, *changes);
    const bool was_committed = memory->is_committed();
    EXPECT_EQ(
        shutting_down_error(*memory, 9, changes.get()).dump(),
        server::Json({{"jsonrpc", "2.0"}, {"id", 9}, {"error", {{"code", -32603}, {"message", row.message}}}})
            .dump());
    // Once told that nothing was changed, its work may send no change; one
    // that has sent a change goes on.
    EXPECT_EQ(memory->commit(), was_committed);
  }
}

// Once a change has gone out, the error that takes the place of a call's
// answer says what the tracker answered it, the same at the end of the
// shutdown's grace whichever comes first (the stream's end, or the wait
// for memory refused as the service stops): only a success says that the
// call was carried out; a client error is that refusal, nothing made,
// quoted as the call's own error when it failed with the tracker's answer
// read; a server error, or a redirect not followed, may have made the
// change; no answer yet, it may have been carried out. What it names
// follows every change request of the call, a retry's included.
TEST(RequestMemoryAnswers, AnAnswerInThePlaceOfACallsSaysWhatTheTrackerAnswered) {
  const std::string refused = "HTTP 403 from http://tracker/api/articles/DEMO-A-7: {\"error\":\"denied\"}";
  const std::string failed = "HTTP 502 from http://tracker/api/articles/DEMO-A-7: <html>Bad gateway</html>";
  const std::string stopping = "the server is shutting down before its result could be sent";
  const std::string too_large = "its result is too large to send";
  struct Row {
    const char* name;
    void (*work)(RequestMemory&, tools::Changes&);
    // The message as the service stops (either way), and when the call's
    // answer could never fit.
    std::string when_stopping;
    std::string when_too_large;
  };
  const Row rows[] = {
      {"no answer yet",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
       },
       "server is shutting down; the call may have been carried out: it may have created or changed article "
       "DEMO-A-7",
       "the call may have been carried out, but " + too_large +
           "; it may have created or changed article DEMO-A-7"},
      {"a success",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(200);
       },
       "the call was carried out, but " + stopping + "; it created or changed article DEMO-A-7",
       "the call was carried out, but " + too_large + "; it created or changed article DEMO-A-7"},
      {"a client error, its body unread",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(403);
       },
       "the tracker refused the change with HTTP 403, but " + stopping + "; nothing was created or changed",
       "the tracker refused the change with HTTP 403, but " + too_large + "; nothing was created or changed"},
      {"a client error the call failed with",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(403);
         c.failed_with(403, "HTTP 403 from http://tracker/api/articles/DEMO-A-7: {\"error\":\"denied\"}");
       },
       refused + "; nothing was created or changed", refused + "; nothing was created or changed"},
      {"a server error, its body unread",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(502);
       },
       "the tracker failed the change with HTTP 502, but " + stopping +
           "; it may have created or changed article DEMO-A-7",
       "the tracker failed the change with HTTP 502, but " + too_large +
           "; it may have created or changed article DEMO-A-7"},
      {"a server error the call failed with",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(502);
         c.failed_with(502, "HTTP 502 from http://tracker/api/articles/DEMO-A-7: <html>Bad gateway</html>");
       },
       failed + "; it may have created or changed article DEMO-A-7",
       failed + "; it may have created or changed article DEMO-A-7"},
      // The same issue changed twice: the first change was made.
      {"a success, then a client error",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("issue DEMO-2");
         m.committed();
         m.change_answered(200);
         m.committed();
         m.change_answered(400);
       },
       "the tracker refused the call's last change with HTTP 400, but " + stopping +
           "; it created or changed issue DEMO-2",
       "the tracker refused the call's last change with HTTP 400, but " + too_large +
           "; it created or changed issue DEMO-2"},
      {"a comment made, then an issue refused",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("a comment on issue DEMO-1");
         m.committed();
         m.change_answered(201);
         c.note("issue DEMO-2");
         m.committed();
         m.change_answered(404);
       },
       "the tracker refused the call's last change with HTTP 404, but " + stopping +
           "; it created or changed a comment on issue DEMO-1",
       "the tracker refused the call's last change with HTTP 404, but " + too_large +
           "; it created or changed a comment on issue DEMO-1"},
      // A change sent again (its field's type found) goes with the note of
      // the first: the retry's success made it, whatever came after.
      {"a refusal, then its retry made",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("issue DEMO-2");
         m.committed();
         m.change_answered(400);
         m.committed();
         m.change_answered(200);
       },
       "the call was carried out, but " + stopping + "; it created or changed issue DEMO-2",
       "the call was carried out, but " + too_large + "; it created or changed issue DEMO-2"},
      {"a refusal, its retry made, then the next change refused",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("issue DEMO-2");
         m.committed();
         m.change_answered(400);
         m.committed();
         m.change_answered(200);
         m.committed();
         m.change_answered(400);
       },
       "the tracker refused the call's last change with HTTP 400, but " + stopping +
           "; it created or changed issue DEMO-2",
       "the tracker refused the call's last change with HTTP 400, but " + too_large +
           "; it created or changed issue DEMO-2"},
      {"a refusal, then its retry with no answer",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("issue DEMO-2");
         m.committed();
         m.change_answered(400);
         m.committed();
       },
       "server is shutting down; the call may have been carried out: it may have created or changed issue "
       "DEMO-2",
       "the call may have been carried out, but " + too_large +
           "; it may have created or changed issue DEMO-2"},
      {"a success, then a change with no answer",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("a comment on issue DEMO-1");
         m.committed();
         m.change_answered(201);
         c.note("issue DEMO-2");
         m.committed();
       },
       "server is shutting down; the call may have been carried out: it created or changed a comment on issue "
       "DEMO-1; it may have created or changed issue DEMO-2",
       "the call may have been carried out, but " + too_large +
           "; it created or changed a comment on issue DEMO-1; it may have created or changed issue DEMO-2"},
      // A redirect the client does not follow is neither a success nor a
      // refusal.
      {"a redirect not followed",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("article DEMO-A-7");
         m.committed();
         m.change_answered(302);
       },
       "the tracker answered the change with HTTP 302, but " + stopping +
           "; it may have created or changed article DEMO-A-7",
       "the tracker answered the change with HTTP 302, but " + too_large +
           "; it may have created or changed article DEMO-A-7"},
      // A change sent with nothing noted names nothing it made, yet never
      // reads as one that made nothing: every tool notes its change before
      // it sends it, and this is what a change that was not noted would say.
      {"a server error to a change with nothing noted",
       [](RequestMemory& m, tools::Changes&) {
         m.committed();
         m.change_answered(502);
       },
       "the tracker failed the change with HTTP 502, but " + stopping + "; the change may have been made",
       "the tracker failed the change with HTTP 502, but " + too_large + "; the change may have been made"},
      {"a redirect not followed, to a change with nothing noted",
       [](RequestMemory& m, tools::Changes&) {
         m.committed();
         m.change_answered(307);
       },
       "the tracker answered the change with HTTP 307, but " + stopping + "; the change may have been made",
       "the tracker answered the change with HTTP 307, but " + too_large + "; the change may have been made"},
      // A read that failed after the change is no answer to the change.
      {"a success, then a read failed",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("a link from issue DEMO-1 to issue DEMO-2");
         m.committed();
         m.change_answered(200);
         m.sent();
         c.failed_with(404, "HTTP 404 from http://tracker/api/issues/DEMO-1/links: {}");
       },
       "the call was carried out, but " + stopping +
           "; it created or changed a link from issue DEMO-1 to issue DEMO-2",
       "the call was carried out, but " + too_large +
           "; it created or changed a link from issue DEMO-1 to issue DEMO-2"},
      {"a server error, then a read failed",
       [](RequestMemory& m, tools::Changes& c) {
         c.note("issue DEMO-2");
         m.committed();
         m.change_answered(502);
         m.sent();
         c.failed_with(404, "HTTP 404 from http://tracker/api/issues/DEMO-2: {}");
       },
       "the tracker failed the change with HTTP 502, but " + stopping +
           "; it may have created or changed issue DEMO-2",
       "the tracker failed the change with HTTP 502, but " + too_large +
           "; it may have created or changed issue DEMO-2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto message = [&](std::string_view how) {
      Ledger ledger(bounds());
      auto changes = std::make_shared<tools::Changes>();
      auto memory = ledger.open(1, changes);
      row.work(*memory, *changes);
      server::Json error;
      if (how == "the grace's end") {
        error = shutting_down_error(*memory, 9, changes.get());
      } else {
        if (how == "stopping") ledger.stop();
        EXPECT_EQ(memory->refuse(), how == "stopping" ? Taken::stopping : Taken::too_large);
        error = memory_error(*memory, 9, changes.get());
      }
      EXPECT_EQ(error["error"].value("code", 0), -32603);
      return error["error"].value("message", "");
    };
    EXPECT_EQ(message("the grace's end"), row.when_stopping);
    EXPECT_EQ(message("stopping"), row.when_stopping);
    EXPECT_EQ(message("too large"), row.when_too_large);
  }
}

// The end of an answer's stream is built at its exact size: the event in
// one chunk, then the end of the body.
TEST(RequestMemoryAnswers, AnAnswersTextIsBuiltOnceAtItsSize) {
  using server::Json;
  const Json answer{{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"text", "line\nnext \xff"}}}};
  const std::string out = last_event(answer, 12);
  EXPECT_EQ(out.capacity(), out.size());
  const std::string data =
      "id: 12\nevent: message\ndata: " + answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
  EXPECT_EQ(out, fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", data.size(), data));

  Ledger ledger(bounds());
  auto memory = ledger.open(1);
  EXPECT_EQ(answer_text(*memory, answer, 12, nullptr), out);
}

}  // namespace
}  // namespace velmora_mcp::web
