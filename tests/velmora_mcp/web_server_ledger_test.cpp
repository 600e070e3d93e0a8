// The ledger's policy for what requests take once their bodies have
// arrived: a user's part, the floor each user keeps, the shared total, the
// anonymous part, and what a request that has had an effect outside the
// service gets instead of a refusal: a wait for room, or `too_large` when
// no room can come. What a request's answer becomes when its work failed
// for memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "velmora_mcp/web/server/ledger.hpp"
#include "velmora_mcp/web/server/request_memory.hpp"

namespace velmora_mcp::web {
namespace {

using namespace std::chrono_literals;
using velmora::memory::Taken;

// Total above the floors 100, part 40, floor 10, anonymous part 30.
Ledger::Bounds bounds() {
  return Ledger::Bounds{100, 40, 100, 100, 100, 100, 40, 10, 30};
}

// One row: what is held before, then a take and its answer.
struct Case {
  const char* name;
  // Takes granted before the one looked at: (owner, bytes, committed).
  std::vector<std::tuple<Ledger::Owner, std::size_t, bool>> before;
  Ledger::Owner owner;
  std::size_t bytes;
  bool committed;
  bool may_refuse;
  Taken expected;
};

TEST(LedgerPolicy, TakesAreGrantedWithinThePartTheFloorAndTheTotal) {
  const Case cases[] = {
      {"within the part", {}, 1, 40, false, true, Taken::granted},
      {"past the part before commit", {{1, 30, false}}, 1, 11, false, true, Taken::no_room},
      {"past the part, counted anyway when told late", {{1, 30, false}}, 1, 11, false, false, Taken::granted},
      // Users 2, 3 and 4 draw 30 each above their floors, user 5 the last 10.
      {"the floor when the total is full",
       {{2, 40, false}, {3, 40, false}, {4, 40, false}, {5, 20, false}},
       1,
       10,
       false,
       true,
       Taken::granted},
      {"past the floor when the total is full",
       {{2, 40, false}, {3, 40, false}, {4, 40, false}, {5, 20, false}},
       1,
       11,
       false,
       true,
       Taken::no_room},
      {"anonymous within its part", {}, std::nullopt, 30, false, true, Taken::granted},
      {"anonymous past its part", {{std::nullopt, 20, false}}, std::nullopt, 11, false, true, Taken::no_room},
      // The heads being read are anonymous: a new request is read whatever
      // users hold.
      {"anonymous keeps a floor when the total is full",
       {{2, 40, false}, {3, 40, false}, {4, 40, false}, {5, 20, false}},
       std::nullopt,
       10,
       false,
       true,
       Taken::granted},
      {"anonymous past its floor when the total is full",
       {{2, 40, false}, {3, 40, false}, {4, 40, false}, {5, 20, false}},
       std::nullopt,
       11,
       false,
       true,
       Taken::no_room},
      {"after commit, past what the part could ever hold", {}, 1, 41, true, true, Taken::too_large},
      {"after commit, past the part with only itself holding", {{1, 30, true}}, 1, 11, true, true,
       Taken::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger(bounds());
    std::vector<std::shared_ptr<RequestMemory>> held;
    std::shared_ptr<RequestMemory> own;
    for (const auto& [owner, bytes, committed] : c.before) {
      auto memory = ledger.open(owner);
      if (committed) memory->committed();
      ASSERT_EQ(memory->take(bytes, true), Taken::granted);
      // A committed holder before the take is the taker itself.
      if (committed && owner == c.owner) {
        own = memory;
      } else {
        held.push_back(memory);
      }
    }
    if (!own) own = ledger.open(c.owner);
    if (c.committed) own->committed();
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

// Once its work has had an effect, a take past the part waits until
// another request of its owner gives back, then is granted.
TEST(LedgerPolicy, AfterCommitATakeWaitsForRoomThenIsGranted) {
  Ledger ledger(bounds());
  auto answer = ledger.open(1);
  ASSERT_EQ(answer->take(30, true), Taken::granted);
  auto call = ledger.open(1);
  call->committed();
  auto taken = std::async(std::launch::async, [&] { return call->take(20, true); });
  EXPECT_EQ(taken.wait_for(200ms), std::future_status::timeout);
  answer->give_back(30);
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(taken.get(), Taken::granted);
  EXPECT_EQ(ledger.held(1), 20u);
}

// A wait ends refused, for good, when no room can come: its client went,
// or the service stops.
TEST(LedgerPolicy, AWaitForRoomEndsWhenNoRoomCanCome) {
  struct Row {
    const char* name;
    void (*end)(Ledger&, RequestMemory& waiting);
  };
  const Row rows[] = {
      {"its client went", [](Ledger&, RequestMemory& waiting) { waiting.abandon(); }},
      {"the service stops", [](Ledger& ledger, RequestMemory&) { ledger.stop(); }},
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
    EXPECT_EQ(taken.get(), Taken::too_large);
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
}

// Work that failed for memory before it had an effect may be tried again;
// after, its answer says it was carried out and names what it changed.
TEST(RequestMemoryAnswers, AFailedAnswerSaysWhetherTheCallWasCarriedOut) {
  Ledger ledger(bounds());
  const server::Json id = 9;
  auto before = ledger.open(1);
  const auto busy = memory_error(*before, id, nullptr).dump();
  EXPECT_NE(busy.find("-32000"), std::string::npos) << busy;
  EXPECT_NE(busy.find("try again later"), std::string::npos) << busy;

  auto after = ledger.open(1);
  after->committed();
  tools::Changes changes;
  changes.note("article DEMO-A-7");
  const auto carried = memory_error(*after, id, &changes).dump();
  EXPECT_EQ(carried.find("try again"), std::string::npos) << carried;
  EXPECT_NE(carried.find("carried out"), std::string::npos) << carried;
  EXPECT_NE(carried.find("article DEMO-A-7"), std::string::npos) << carried;
  EXPECT_NE(carried.find("\"id\":9"), std::string::npos) << carried;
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
