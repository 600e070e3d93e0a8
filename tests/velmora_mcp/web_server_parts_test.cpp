// The HTTP server's parts alone: the table of connections and its cap, the
// ledger of request memory (bodies arriving, messages and answers held) and
// what a message costs, the pace of memory trims, the sign-in queue and that
// of anonymous handlers, framing, and the order in which the service ends
// its parts.

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/memory_account.hpp"
#include "support/counting_account.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "support/tcp_states.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/body_budget.hpp"
#include "velmora_mcp/web/server/connection_table.hpp"
#include "velmora_mcp/web/server/ledger.hpp"
#include "velmora_mcp/web/server/memory_trim.hpp"
#include "velmora_mcp/web/server/message_cost.hpp"
#include "velmora_mcp/worker_pool.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web {
namespace {

using namespace std::chrono_literals;

struct FakeConnection {
  int id = 0;
  TablePlace place;
};
using Table = ConnectionTable<FakeConnection>;

std::vector<std::shared_ptr<FakeConnection>> admit(Table& table, int count) {
  std::vector<std::shared_ptr<FakeConnection>> out;
  for (int i = 0; i < count; ++i) {
    auto conn = std::make_shared<FakeConnection>();
    conn->id = i;
    EXPECT_TRUE(table.admit(conn).admitted);
    out.push_back(conn);
  }
  return out;
}

TEST(ConnectionTable, AtTheCapTheQuietestIsChosenOnceAndAnsweringOnesNever) {
  Table table(3);
  auto conns = admit(table, 3);
  table.answering(*conns[0]);
  table.heard(*conns[1]);  // conns[2] is now the quietest
  auto next = std::make_shared<FakeConnection>();
  auto admission = table.admit(next);
  ASSERT_TRUE(admission.admitted);
  EXPECT_EQ(admission.to_close, conns[2]);
  EXPECT_TRUE(conns[2]->place.evicted);
  // The chosen one is not chosen again: the next goes.
  admission = table.admit(std::make_shared<FakeConnection>());
  ASSERT_TRUE(admission.admitted);
  EXPECT_EQ(admission.to_close, conns[1]);
}

// A connection chosen to make room ends whatever its client sends after
// that: taking the choice back would keep it and the newcomer both, one past
// the cap. It is not chosen twice either.
TEST(ConnectionTable, AChosenConnectionStaysChosenWhateverItsClientSends) {
  Table table(2);
  auto conns = admit(table, 2);
  auto newcomer = std::make_shared<FakeConnection>();
  EXPECT_EQ(table.admit(newcomer).to_close, conns[0]);
  table.heard(*conns[0]);
  table.answering(*conns[0]);
  EXPECT_TRUE(conns[0]->place.evicted);
  EXPECT_FALSE(table.take_turn(*conns[0]));
  EXPECT_EQ(table.admit(std::make_shared<FakeConnection>()).to_close, conns[1]);
}

TEST(ConnectionTable, RefusedWhenEveryConnectionIsAnswering) {
  Table table(2);
  auto conns = admit(table, 2);
  for (auto& conn : conns) table.answering(*conn);
  auto refused = table.admit(std::make_shared<FakeConnection>());
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.remove(conns[0]));
  EXPECT_TRUE(table.admit(std::make_shared<FakeConnection>()).admitted);
}

TEST(BodyShare, BytesCountAsTheyArriveAndTheHoldEndsWithItsObject) {
  BodyShare share(100);
  {
    BodyHold a(share);
    EXPECT_TRUE(a.hold(60));
    BodyHold b(share);
    EXPECT_TRUE(b.hold(40));
    EXPECT_EQ(share.held(), 100u);
    a.release();
    EXPECT_EQ(share.held(), 40u);
  }
  EXPECT_EQ(share.held(), 0u);
}

// A full share makes room by ending the body that has gone longest without
// a new byte; its reader is told, its bytes go back at once.
TEST(BodyShare, AFullShareEndsTheBodyLongestWithoutANewByte) {
  BodyShare share(100);
  int a_ended = 0;
  int c_ended = 0;
  BodyHold a(share, std::nullopt, [&] { ++a_ended; });
  BodyHold b(share);
  BodyHold c(share, std::nullopt, [&] { ++c_ended; });
  ASSERT_TRUE(a.hold(50));
  ASSERT_TRUE(b.hold(40));
  EXPECT_TRUE(c.hold(30));
  EXPECT_EQ(a_ended, 1);
  EXPECT_TRUE(a.ended());
  EXPECT_FALSE(a.hold(60));
  EXPECT_EQ(share.held(), 70u);
  EXPECT_EQ(c_ended, 0);
}

// An older body still arriving outlives a younger one that stalled, in the
// whole share and in an owner's part alike.
TEST(BodyShare, ABodyStillArrivingOutlivesOneThatStalled) {
  struct Case {
    std::size_t per_owner;
    std::optional<std::int64_t> owner;
  };
  for (const Case c : {Case{0, std::nullopt}, Case{40, 1}}) {
    SCOPED_TRACE(c.per_owner);
    BodyShare share(c.per_owner == 0 ? 40 : 100, c.per_owner);
    BodyHold older(share, c.owner);
    BodyHold stalled(share, c.owner);
    ASSERT_TRUE(older.hold(10));
    ASSERT_TRUE(stalled.hold(10));
    ASSERT_TRUE(older.hold(20));  // still arriving
    BodyHold newer(share, c.owner);
    EXPECT_TRUE(newer.hold(15));
    EXPECT_TRUE(stalled.ended());
    EXPECT_FALSE(older.ended());
    // Once the newer one stalls in turn, the older one's next bytes end it.
    EXPECT_TRUE(older.hold(26));
    EXPECT_TRUE(newer.ended());
    EXPECT_FALSE(older.ended());
  }
}

TEST(BodyShare, ABodyReadWholeIsNeverEndedAndANewOneEndsItselfWhenOnlySuchRemain) {
  BodyShare share(100);
  BodyHold a(share);
  BodyHold b(share);
  ASSERT_TRUE(a.hold(50));
  a.read_whole();
  ASSERT_TRUE(b.hold(40));
  BodyHold c(share);
  EXPECT_TRUE(c.hold(30));  // b goes, a stays
  EXPECT_TRUE(b.ended());
  EXPECT_FALSE(a.ended());
  c.read_whole();
  BodyHold d(share);
  EXPECT_FALSE(d.hold(21));  // only bodies already read hold the share
  EXPECT_TRUE(d.ended());
  EXPECT_EQ(share.held(), 80u);
}

// One owner holds at most its part: past it, that owner's own oldest body
// is ended, never another owner's.
TEST(BodyShare, PastItsPartAnOwnerEndsItsOwnBodies) {
  BodyShare share(100, 40);
  BodyHold first(share, 1);
  BodyHold other(share, 2);
  BodyHold second(share, 1);
  ASSERT_TRUE(first.hold(30));
  ASSERT_TRUE(other.hold(30));
  EXPECT_TRUE(second.hold(20));
  EXPECT_TRUE(first.ended());
  EXPECT_FALSE(other.ended());
  EXPECT_FALSE(second.hold(41));  // its own body is now the oldest of its owner's
  EXPECT_TRUE(second.ended());
  EXPECT_EQ(share.held(), 30u);
  // Two owners at their parts leave room for a third.
  BodyHold third(share, 3);
  BodyHold fourth(share, 4);
  EXPECT_TRUE(third.hold(40));
  EXPECT_TRUE(fourth.hold(30));
  EXPECT_FALSE(other.ended());
}

// An owner's bodies past its part end among themselves, all arriving at
// once: another owner's older body, still arriving, stays.
TEST(BodyShare, PastItsPartAnOwnerNeverEndsAnotherOwnersOlderBody) {
  BodyShare share(100, 40);
  BodyHold older(share, 2);
  ASSERT_TRUE(older.hold(10));
  std::vector<std::unique_ptr<BodyHold>> hog;
  for (int i = 0; i < 3; ++i) hog.push_back(std::make_unique<BodyHold>(share, 1));
  for (std::size_t step = 1; step <= 4; ++step) {
    for (auto& body : hog) body->hold(step * 10);
    EXPECT_TRUE(older.hold(10 + step)) << "step " << step;
  }
  EXPECT_FALSE(older.ended());
  EXPECT_LE(share.held(), 40u + 14u);
}

// Total above the floors `held`, a user's part `per_user` with a floor of a
// quarter of it, and the anonymous part.
ServiceLimits ledger_bounds(std::size_t held, std::size_t per_user, std::size_t anonymous) {
  return ServiceLimits{.buffered_mcp_bodies_limit = 100,
                       .buffered_mcp_bodies_per_user = 40,
                       .buffered_large_bodies_limit = 100,
                       .buffered_small_bodies_limit = 100,
                       .buffered_tiny_bodies_limit = 100,
                       .held_requests_limit = held,
                       .held_requests_per_user = per_user,
                       .held_floor_per_user = per_user / 4,
                       .held_anonymous_limit = anonymous};
}

// Anonymous bodies count against a share by their announced size: a crowd
// of small bodies filling its share never ends a tiny one (a refresh), nor
// a crowd of large ones a small one.
TEST(Ledger, AnonymousBodiesHaveSharesByAnnouncedSize) {
  Ledger ledger(ledger_bounds(100, 40, 30));
  BodyShare& tiny = ledger.anonymous_share(kTinyBodyBytes);
  BodyShare& small = ledger.anonymous_share(kTinyBodyBytes + 1);
  BodyShare& large = ledger.anonymous_share(kSmallBodyBytes + 1);
  EXPECT_EQ(&ledger.anonymous_share(kSmallBodyBytes), &small);
  EXPECT_EQ(&ledger.anonymous_share(std::nullopt), &large);  // chunked: no length announced
  EXPECT_NE(&tiny, &small);
  EXPECT_NE(&small, &large);
  BodyHold refresh(tiny);
  BodyHold form(small);
  ASSERT_TRUE(refresh.hold(10));
  ASSERT_TRUE(form.hold(10));
  std::vector<std::unique_ptr<BodyHold>> crowd;
  for (int i = 0; i < 20; ++i) {
    crowd.push_back(std::make_unique<BodyHold>(i % 2 == 0 ? small : large));
    crowd.back()->hold(10);
  }
  EXPECT_FALSE(refresh.ended());
  EXPECT_TRUE(form.ended());
  EXPECT_EQ(tiny.held(), 10u);
}

// Tool calls are told from the other requests by their method.
TEST(MessageCost, ToolCallsAreToldByTheirMethod) {
  using server::Json;
  EXPECT_TRUE(is_tool_call(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}}));
  EXPECT_FALSE(is_tool_call(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}}));
}

// Before a message is parsed, its text bounds what the service's JSON
// reader will take for it: at least the most that is held at once while the
// reader builds the message and while the message is destroyed (the JSON
// library's destructor allocates as it takes the tree apart), their
// allocations as they happen told to an account, whatever its values; about
// its text for one long string or key, escaped or not, so that an upload
// fits a user's part; the top-level id is found wherever it stands, escaped
// or not.
TEST(MessageCost, ItsTextBoundsWhatTheReaderTakesForAMessage) {
  using server::Json;
  struct Case {
    const char* name;
    Json arguments;
    std::size_t at_most_per_byte;  // 0: no bound asked
  };
  Json objects = Json::array();
  Json arrays = Json::array();
  Json numbers = Json::array();
  Json members = Json::object();
  Json strings = Json::array();
  for (int i = 0; i < 20'000; ++i) {
    objects.push_back(Json::object());
    arrays.push_back(Json::array({Json::array()}));
    numbers.push_back(i % 10);
    members["k" + std::to_string(i)] = nullptr;
    strings.push_back(std::string(16 + i % 7, 's'));
  }
  // As deep as the reader allows beneath `params.arguments.rows`.
  Json deep_arrays = Json::array();
  Json deep_objects = Json::object();
  for (int i = 0; i < 506; ++i) {
    deep_arrays = Json::array({std::move(deep_arrays)});
    deep_objects = Json{{"k", std::move(deep_objects)}};
  }
  const std::string long_text(2'000'000, 'b');
  const Case cases[] = {
      {"one long string", {{"content", long_text}}, 2},
      {"a long string with an escape at its end", {{"content", long_text + "\n"}}, 2},
      {"a long string of escaped quotes", {{"content", std::string(1'000'000, '"')}}, 2},
      {"one long key", {{long_text, 1}}, 2},
      {"a long key with an escape at its end", {{long_text + "\n", 1}}, 2},
      {"empty objects", {{"rows", objects}}, 0},
      {"nested arrays", {{"rows", arrays}}, 0},
      {"small numbers", {{"rows", numbers}}, 0},
      {"members", {{"row", members}}, 0},
      {"strings", {{"rows", strings}}, 0},
      {"deep arrays", {{"rows", deep_arrays}}, 0},
      {"deep objects", {{"rows", deep_objects}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json message{{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"arguments", c.arguments}}}};
    message["id"] = "call-7";
    const std::string text = message.dump();
    const MessageScan scan = scan_message(text);
    velmora::testing::CountingAccount account;
    bool read_as_sent = false;
    {
      const velmora::memory::WorkingFor working(&account);
      const Json parsed = velmora::codec::parse_value(text);
      read_as_sent = parsed == message;
    }
    EXPECT_TRUE(read_as_sent);
    EXPECT_GE(static_cast<std::int64_t>(scan.bytes), account.peak()) << "text " << text.size();
    if (c.at_most_per_byte != 0) {
      EXPECT_LE(scan.bytes, c.at_most_per_byte * text.size());
    }
    ASSERT_TRUE(scan.id);
    EXPECT_EQ(*scan.id, "call-7");
  }
  EXPECT_EQ(scan_message(R"({"params":{"id":1},"id" : 42 ,"method":"tools/call"})").id, Json(42));
  EXPECT_EQ(scan_message(R"({"params":{"x":"\"id\":"},"id":"a\"b\\","method":"tools/call"})").id,
            Json("a\"b\\"));
  EXPECT_FALSE(scan_message(R"({"params":{"id":1},"method":"x"})").id);
  EXPECT_FALSE(scan_message(R"({"id":[1],"method":"x"})").id);
  EXPECT_FALSE(scan_message(R"(not json at all)").id);
}

// Trims wanted close together are one, and each waits for its turn after
// the last.
TEST(TrimPace, TrimsWantedTogetherAreOneAndWaitForTheirTurn) {
  TrimPace pace;
  const auto t0 = TrimPace::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(pace.wanted(t0), TrimPace::Clock::duration::zero());
  EXPECT_FALSE(pace.wanted(t0 + 10ms));  // already waiting
  pace.ran(t0 + 20ms);
  EXPECT_EQ(pace.wanted(t0 + 120ms), TrimPace::kInterval - 100ms);
  EXPECT_FALSE(pace.wanted(t0 + 130ms));
  pace.ran(t0 + 20ms + TrimPace::kInterval);
  EXPECT_EQ(pace.wanted(t0 + 40ms + 3 * TrimPace::kInterval), TrimPace::Clock::duration::zero());
}

// A request stalled inside its body when the service ends: its coroutine
// frame, still holding its body's share, is destroyed with the io_context,
// which must go before the shares (a share outliving a hold ends the
// process).
TEST(HttpServiceEnd, FramesStillSuspendedEndBeforeTheBodyBudget) {
  RouterOptions o;
  o.routes.push_back({http::verb::post, "/echo", [](const HttpRequest& request) {
                        return text_response(http::status::ok, std::to_string(request.body().size()));
                      }});
  o.gate = admit_without_bearer_check();
  o.new_server = [] { return nullptr; };
  ServiceOptions quick;
  quick.shutdown_grace = 50ms;
  auto service = std::make_unique<testing::TestService>(std::move(o), quick);
  velmora::testing::RawConnection stalled(service->port());
  stalled.send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
  // The 100 Continue comes once the body's hold is there.
  ASSERT_NE(stalled.read_until("100 Continue\r\n\r\n", 10s).find("100 Continue"), std::string::npos);
  stalled.send(std::string(10, 'x'));
  service->stop();
  service.reset();
}

TEST(ConnectionTable, ARequestWaitingForItsTurnLosesItWhenTheCapChoseItsConnection) {
  Table table(1);
  auto conns = admit(table, 1);
  table.heard(*conns[0]);  // its request waits in a queue
  auto admission = table.admit(std::make_shared<FakeConnection>());
  EXPECT_EQ(admission.to_close, conns[0]);
  EXPECT_FALSE(table.take_turn(*conns[0]));
  // One that got its turn first is answering: the cap leaves it.
  Table other(1);
  auto waiting = admit(other, 1);
  EXPECT_TRUE(other.take_turn(*waiting[0]));
  EXPECT_FALSE(other.admit(std::make_shared<FakeConnection>()).admitted);
  EXPECT_TRUE(other.remove(waiting[0]));
  EXPECT_FALSE(other.take_turn(*waiting[0]));
}

// Heads count on the part of work without an owner, all together. A head
// with no room to grow closes the quiet connection whose head holds bytes
// and that has gone longest without one, never one being answered nor one
// holding nothing; nobody is closed when that would not make room enough.
TEST(ConnectionTable, AHeadWithoutRoomClosesTheQuietHeadLongestWithoutAByte) {
  Ledger ledger(ledger_bounds(100, 40, 30));
  Table table(10, &ledger);
  auto conns = admit(table, 5);
  ASSERT_TRUE(table.hold_head(*conns[0], 8).granted);
  ASSERT_TRUE(table.hold_head(*conns[1], 8).granted);
  ASSERT_TRUE(table.hold_head(*conns[2], 8).granted);
  table.answering(*conns[2]);  // its answer is being made
  table.heard(*conns[0]);      // conns[1] has gone longest without a byte
  EXPECT_EQ(ledger.held(std::nullopt), 24u);

  auto room = table.hold_head(*conns[3], 14);
  ASSERT_TRUE(room.granted);
  ASSERT_EQ(room.to_close.size(), 1u);
  EXPECT_EQ(room.to_close[0], conns[1]);
  EXPECT_TRUE(conns[1]->place.evicted);
  EXPECT_FALSE(conns[4]->place.evicted);  // quietest of all, but holding nothing
  EXPECT_EQ(ledger.held(std::nullopt), 30u);
  // Less is always granted; a chosen one may hold no more.
  EXPECT_FALSE(table.hold_head(*conns[1], 8).granted);
  EXPECT_TRUE(table.hold_head(*conns[3], 10).granted);
  EXPECT_EQ(table.heads(), 26u);

  // Even with every quiet head closed there would be no room: none is.
  room = table.hold_head(*conns[4], 23);
  EXPECT_FALSE(room.granted);
  EXPECT_TRUE(room.to_close.empty());
  EXPECT_FALSE(conns[0]->place.evicted);
  // Closing every quiet head but its own makes room: they go, quietest first.
  room = table.hold_head(*conns[4], 20);
  ASSERT_TRUE(room.granted);
  ASSERT_EQ(room.to_close.size(), 2u);
  EXPECT_EQ(room.to_close[0], conns[0]);
  EXPECT_EQ(room.to_close[1], conns[3]);
  EXPECT_EQ(ledger.held(std::nullopt), 28u);
  // What a head holds goes back with its connection.
  table.remove(conns[2]);
  EXPECT_EQ(ledger.held(std::nullopt), 20u);
  table.clear();
  EXPECT_EQ(ledger.held(std::nullopt), 0u);
}

// A handler that holds its answer until the test lets it go, counting who
// entered it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void wait_entered(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return entered;
  }
};

struct SignInQueue : ::testing::Test {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  RouterOptions options() {
    RouterOptions o;
    Route callback{http::verb::get, "/callback", [gate = gate](const HttpRequest&) {
                     gate->enter_and_wait();
                     return text_response(http::status::ok, "signed in");
                   }};
    callback.calls_hub = true;
    o.routes.push_back(std::move(callback));
    o.gate = admit_without_bearer_check();
    o.new_server = [] { return nullptr; };
    return o;
  }
  static std::string get(std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  // Opens the gate when a test ends early, before its service is stopped
  // (which waits for the handlers that run).
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->release(); }
  };
};

// Past its bound the sign-in queue answers 503 with Retry-After at once; a
// waiting callback whose connection the cap closes for a newcomer never
// reaches its handler.
TEST_F(SignInQueue, IsBoundedAndAWaitingCallbackShieldsNoConnectionFromTheCap) {
  ServiceOptions service_options;
  service_options.sign_in_threads = 1;
  service_options.sign_in_waiting = 1;
  service_options.max_connections = 3;
  testing::TestService service(options(), service_options);
  const OpenAtEnd open_at_end{gate};
  velmora::testing::RawConnection running(service.port());
  running.send(get("/callback"));
  gate->wait_entered(1);
  // The queue holds one of the next two: the other is refused at once.
  velmora::testing::RawConnection first(service.port());
  velmora::testing::RawConnection second(service.port());
  first.send(get("/callback"));
  second.send(get("/callback"));
  std::array<pollfd, 2> fds{pollfd{first.fd(), POLLIN, 0}, pollfd{second.fd(), POLLIN, 0}};
  ASSERT_EQ(::poll(fds.data(), fds.size(), 10'000), 1);
  const bool first_refused = (fds[0].revents & POLLIN) != 0;
  auto& refused = first_refused ? first : second;
  auto& waiting = first_refused ? second : first;
  // The whole answer: nothing more is left to read on it.
  const std::string answer = refused.read_until("retry later", 10s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
  // At the cap, the waiting callback's connection is the quietest: the cap
  // closes it, neither the refused one (which waits for its next request)
  // nor the newcomer.
  velmora::testing::RawConnection newcomer(service.port());
  std::array<pollfd, 3> ends{pollfd{waiting.fd(), POLLIN, 0}, pollfd{refused.fd(), POLLIN, 0},
                             pollfd{newcomer.fd(), POLLIN, 0}};
  ASSERT_GT(::poll(ends.data(), ends.size(), 10'000), 0) << "no connection was closed";
  ASSERT_NE(ends[0].revents, 0) << "the waiting callback's connection is open";
  ASSERT_EQ(ends[1].revents, 0) << "the cap closed the refused connection";
  ASSERT_EQ(ends[2].revents, 0) << "the newcomer was turned away";
  const auto closed = waiting.read_until_close(10s);
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(closed.bytes, "");
  newcomer.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(newcomer.read_until("ok", 10s).starts_with("HTTP/1.1 200 "));
  gate->release();
  EXPECT_NE(running.read_until("signed in", 10s).find("200 OK"), std::string::npos);
  service.stop();
  EXPECT_EQ(gate->count(), 1);
}

TEST_F(SignInQueue, ACallbackWhoseClientLeftIsDropped) {
  ServiceOptions service_options;
  service_options.sign_in_threads = 1;
  service_options.sign_in_waiting = 1;
  testing::TestService service(options(), service_options);
  velmora::testing::RawConnection running(service.port());
  running.send(get("/callback"));
  gate->wait_entered(1);
  {
    velmora::testing::RawConnection gone(service.port());
    gone.send(get("/callback"));
  }
  // The place of the one that left frees up: the next one waits, rather
  // than being refused.
  std::optional<velmora::testing::RawConnection> next;
  for (int attempt = 0; attempt < 100; ++attempt) {
    next.emplace(service.port());
    next->send(get("/callback"));
    if (next->read_until("\r\n\r\n", 100ms).empty()) break;
  }
  gate->release();
  EXPECT_NE(running.read_until("signed in", 10s).find("200 OK"), std::string::npos);
  EXPECT_NE(next->read_until("signed in", 10s).find("200 OK"), std::string::npos);
  service.stop();
  EXPECT_EQ(gate->count(), 2);
}

// A waiting callback's client that sends more (a pipelined byte, in the
// request's own segment or later, or more than a head's size, which the
// service leaves partly unread) and then leaves is seen leaving: its
// callback leaves the queue at once, so the next one takes its place, and
// never reaches its handler.
TEST_F(SignInQueue, ACallbackWhoseClientSentMoreAndThenLeftIsDropped) {
  ServiceOptions service_options;
  service_options.sign_in_threads = 1;
  service_options.sign_in_waiting = 1;
  testing::TestService service(options(), service_options);
  const OpenAtEnd open_at_end{gate};
  velmora::testing::RawConnection running(service.port());
  running.send(get("/callback"));
  gate->wait_entered(1);
  const int port = service.port();
  // Whether the queue's one place is taken: another callback is refused at
  // once.
  auto queue_full = [&] {
    velmora::testing::RawConnection probe(port);
    probe.send(get("/callback"));
    return probe.read_until("\r\n\r\n", 10s).starts_with("HTTP/1.1 503 ");
  };
  // Until the service has closed its side of every connection whose client
  // went.
  auto wait_closed = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (velmora::testing::connections_in_state(port, "08") > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return velmora::testing::connections_in_state(port, "08") == 0;
  };
  struct Case {
    std::string_view name;
    bool same_segment;
    std::size_t bytes;
  };
  for (const Case c : {Case{"a byte after the request", false, 1}, Case{"a byte with the request", true, 1},
                       Case{"9,000 bytes after the request", false, 9'000}}) {
    SCOPED_TRACE(c.name);
    const std::string more(c.bytes, 'G');
    {
      velmora::testing::RawConnection gone(port);
      gone.send(get("/callback") + (c.same_segment ? more : ""));
      // Read, it is queued before the probe's request could be.
      velmora::testing::wait_until_read(port);
      ASSERT_TRUE(queue_full());
      if (!c.same_segment) gone.send(more);
      // The service has taken in what fits a head before the client goes.
      velmora::testing::wait_until_read(port, c.bytes > kHeadLimit ? c.bytes - kHeadLimit : 0);
    }
    EXPECT_TRUE(wait_closed()) << "the service did not see the client go";
    // Its place is free at once: the next callback waits for its turn
    // rather than being refused, and then goes too.
    {
      velmora::testing::RawConnection next(port);
      next.send(get("/callback"));
      EXPECT_EQ(next.read_until("\r\n\r\n", 1s), "") << "the place of the callback that left is still taken";
    }
    ASSERT_TRUE(wait_closed());
  }
  gate->release();
  EXPECT_NE(running.read_until("signed in", 10s).find("200 OK"), std::string::npos);
  service.stop();
  EXPECT_EQ(gate->count(), 1);
}

// Anonymous route handlers hold threads of their own: with them busy and
// their queue full, one more is refused at once, while the bearer check
// (here it refuses every bearer) and a route on the I/O thread are
// answered.
TEST(AnonymousQueue, IsBoundedAndNeverHoldsTheBearerCheck) {
  auto gate = std::make_shared<Gate>();
  RouterOptions o;
  o.routes.push_back({http::verb::get, "/register", [gate](const HttpRequest&) {
                        gate->enter_and_wait();
                        return text_response(http::status::ok, "registered");
                      }});
  o.gate = [](const http::fields&) {
    return GateOutcome{nullptr, text_response(http::status::unauthorized, "no bearer")};
  };
  o.new_server = [] { return nullptr; };
  ServiceOptions service_options;
  service_options.workers = 1;
  service_options.anonymous_threads = 1;
  service_options.anonymous_waiting = 1;
  testing::TestService service(std::move(o), service_options);
  const SignInQueue::OpenAtEnd open_at_end{gate};
  const int port = service.port();
  velmora::testing::RawConnection running(port);
  running.send(SignInQueue::get("/register"));
  gate->wait_entered(1);
  velmora::testing::RawConnection waiting(port);
  waiting.send(SignInQueue::get("/register"));
  velmora::testing::wait_until_read(port);

  velmora::testing::RawConnection refused(port);
  const auto start = std::chrono::steady_clock::now();
  refused.send(SignInQueue::get("/register"));
  const std::string answer = refused.read_until("retry later", 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
  struct Case {
    std::string_view request;
    std::string_view status;
  };
  for (const Case c : {Case{"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nobody\r\n"
                            "Content-Length: 0\r\n\r\n",
                            "HTTP/1.1 401 "},
                       Case{"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 "}}) {
    SCOPED_TRACE(c.request);
    velmora::testing::RawConnection conn(port);
    conn.send(c.request);
    EXPECT_TRUE(conn.read_until("\r\n\r\n", 2s).starts_with(c.status));
  }
  gate->release();
  EXPECT_NE(running.read_until("registered", 10s).find("200 OK"), std::string::npos);
  EXPECT_NE(waiting.read_until("registered", 10s).find("200 OK"), std::string::npos);
  service.stop();
  EXPECT_EQ(gate->count(), 2);
}

// At shutdown a handler still waiting for its thread never runs, on the
// anonymous threads as on the sign-in ones: its answer could no longer be
// written, and a code exchange would spend its code for nothing. The one
// running ends as it would; here it ends while the service settles, when a
// waiting one would have had its thread.
TEST(HttpServiceEnd, WorkWaitingInAQueueIsDroppedBeforeItStarts) {
  for (const bool calls_hub : {false, true}) {
    SCOPED_TRACE(calls_hub ? "sign-in" : "anonymous");
    auto gate = std::make_shared<Gate>();
    RouterOptions o;
    Route route{http::verb::get, "/token", [gate](const HttpRequest&) {
                  gate->enter_and_wait();
                  return text_response(http::status::ok, "exchanged");
                }};
    route.calls_hub = calls_hub;
    o.routes.push_back(std::move(route));
    o.gate = admit_without_bearer_check();
    o.new_server = [] { return nullptr; };
    ServiceOptions service_options;
    service_options.anonymous_threads = 1;
    service_options.sign_in_threads = 1;
    service_options.shutdown_grace = 50ms;
    service_options.settle = [gate] {
      gate->release();
      // Time for a thread to take what still waits.
      std::unique_lock lock(gate->mutex);
      gate->changed.wait_for(lock, 500ms, [&] { return gate->entered > 1; });
    };
    testing::TestService service(std::move(o), service_options);
    const SignInQueue::OpenAtEnd open_at_end{gate};
    velmora::testing::RawConnection running(service.port());
    running.send(SignInQueue::get("/token"));
    gate->wait_entered(1);
    velmora::testing::RawConnection waiting(service.port());
    waiting.send(SignInQueue::get("/token"));
    velmora::testing::wait_until_read(service.port());
    service.stop();
    EXPECT_EQ(gate->count(), 1) << "a handler that waited for its thread ran after the end";
  }
}

// A handler without a signed-in owner that finds no room in the anonymous
// part is answered 503 with Retry-After: short of memory when it has sent
// nothing (no queue was full), so that its client tries again; but one that
// has reached a peer (a sign-in at Hub) waits for room instead, and when the
// service stops while it waits, its 503 says the server is shutting down,
// not that it is busy.
TEST(HttpServiceEnd, AnAnonymousHandlerRefusedAsTheServiceStopsSaysSoNotBusy) {
  constexpr std::size_t kPart = 1024 * 1024;
  constexpr std::size_t kHalf = 640 * 1024;
  // What the handlers hold, out of their frames so that it is allocated.
  struct Holdings {
    std::string held;
    std::string taken;
  };
  struct Row {
    const char* name;
    bool sent;  // the handler has sent a request to a peer
    std::string_view answer;
  };
  for (const Row& row :
       {Row{"sent nothing", false, "The server is short of memory for this request; retry later"},
        Row{"waits for room as the service stops", true, "The server is shutting down"}}) {
    SCOPED_TRACE(row.name);
    testing::LogCapture logs("info");
    auto gate = std::make_shared<Gate>();
    auto holdings = std::make_shared<Holdings>();
    RouterOptions o;
    o.routes.push_back({http::verb::get, "/holder", [gate, holdings](const HttpRequest&) {
                          holdings->held.assign(kHalf, 'h');
                          gate->enter_and_wait();
                          holdings->held.clear();
                          holdings->held.shrink_to_fit();
                          return text_response(http::status::ok, "held");
                        }});
    o.routes.push_back({http::verb::get, "/taker", [holdings, sent = row.sent](const HttpRequest&) {
                          if (sent) velmora::memory::note_sent();
                          {
                            const velmora::memory::MayRefuse refusable;
                            holdings->taken.assign(kHalf, 't');
                          }
                          return text_response(http::status::ok, "taken");
                        }});
    o.gate = admit_without_bearer_check();
    o.new_server = [] { return nullptr; };
    ServiceOptions service_options;
    service_options.held_anonymous_limit = kPart;
    service_options.shutdown_grace = 50ms;
    service_options.settle = [gate] { gate->release(); };
    testing::TestService service(std::move(o), service_options);
    const SignInQueue::OpenAtEnd open_at_end{gate};
    velmora::testing::RawConnection holder(service.port());
    holder.send(SignInQueue::get("/holder"));
    gate->wait_entered(1);
    velmora::testing::RawConnection taker(service.port());
    taker.send(SignInQueue::get("/taker"));
    if (row.sent) {
      // The holder runs and may give back: the taker waits for room.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (testing::LogCapture::with_message("a request that has reached the tracker waits for memory")
                 .empty() &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      service.trigger().fire();
    }
    const std::string answer = taker.read_until(row.answer, 10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(row.answer)) << answer;
    if (!row.sent) {
      gate->release();
      EXPECT_NE(holder.read_until("held", 10s).find("200 OK"), std::string::npos);
    }
    service.stop();
  }
}

// Past its bound a pool refuses at once. A task taken back out of the
// queue frees its place and what it holds at once, and never runs; one a
// thread has taken cannot be.
TEST(WorkerPool, AWithdrawnTaskFreesItsPlaceAndWhatItHoldsAtOnce) {
  WorkerPool pool(1, 2);
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(pool.submit([gate] { gate->enter_and_wait(); }));
  gate->wait_entered(1);
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  auto first = pool.submit([held, &ran] { ++ran; });
  auto second = pool.submit([&ran] { ++ran; });
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(pool.submit([] {}));
  EXPECT_TRUE(pool.withdraw(first));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(pool.withdraw(first));
  EXPECT_EQ(pool.waiting(), 1u);
  ASSERT_TRUE(pool.submit([&ran] { ran += 10; }));
  gate->release();
  for (int i = 0; i < 1000 && ran != 11; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran, 11);
  EXPECT_FALSE(pool.withdraw(second));
  pool.stop();
  EXPECT_FALSE(pool.submit([] {}));
}

// A refusal a crowd repeats is held back within its second; the service
// writes it, with the count of those before it, once the second has ended,
// though no further refusal comes.
TEST(HttpServiceLog, ARefusalHeldBackIsWrittenWithoutAnotherAfterIt) {
  testing::LogCapture logs("info");
  RouterOptions o;
  o.gate = admit_without_bearer_check();
  o.new_server = [] { return nullptr; };
  testing::TestService service(std::move(o));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    velmora::testing::RawConnection conn(service.port());
    conn.send(SignInQueue::get("/nowhere"));
    ASSERT_TRUE(conn.read_until("\r\n\r\n", 10s).starts_with("HTTP/1.1 404 "));
  }
  auto held_back_written = [] {
    for (auto& event : testing::LogCapture::with_message("handled request")) {
      if (event["fields"]["status"] == 404 && event["fields"].contains("repeated")) return true;
    }
    return false;
  };
  while (!held_back_written() && std::chrono::steady_clock::now() - start < 3s)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(held_back_written()) << "not written within 3 s";
  service.stop();
}

// The head limit is the whole head's, though the parser takes each field
// as it completes: 12 KiB sent in two pieces, 7 KiB of whole fields first,
// get 431.
TEST(HttpServiceFraming, AHeadOverTheLimitInPiecesGets431) {
  RouterOptions o;
  o.gate = admit_without_bearer_check();
  o.new_server = [] { return nullptr; };
  testing::TestService service(std::move(o));
  velmora::testing::RawConnection conn(service.port());
  std::string first = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 70; ++i) first += fmt::format("X-Pad-{}: {}\r\n", i, std::string(88, 'p'));
  ASSERT_GT(first.size(), 7'000u);
  ASSERT_LT(first.size(), kHeadLimit);
  conn.send(first);
  velmora::testing::wait_until_read(service.port());
  conn.send("X-Last: " + std::string(5'000, 'p') + "\r\n\r\n");
  const auto answer = conn.read_until_close(10s);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 431 ")) << answer.bytes.substr(0, 200);
}

// Heads count on the part of request memory without a signed-in owner: with
// that part at 4 KiB, a head of 6 KiB finds no room (there is no other head
// to close) and gets 503 with Retry-After; a small one is answered.
TEST(HttpServiceFraming, AHeadPastThePartWithoutAnOwnerGets503) {
  RouterOptions o;
  o.gate = admit_without_bearer_check();
  o.new_server = [] { return nullptr; };
  ServiceOptions small;
  small.held_anonymous_limit = 4 * 1024;
  testing::TestService service(std::move(o), small);
  struct Case {
    std::size_t pad;
    std::string_view status;
  };
  for (const Case c : {Case{6 * 1024, "HTTP/1.1 503 "}, Case{100, "HTTP/1.1 200 "}}) {
    SCOPED_TRACE(c.pad);
    velmora::testing::RawConnection conn(service.port());
    conn.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Pad: " +
              std::string(c.pad, 'p') + "\r\n\r\n");
    const auto answer = conn.read_until_close(10s);
    EXPECT_TRUE(answer.bytes.starts_with(c.status)) << answer.bytes.substr(0, 200);
    if (c.status.starts_with("HTTP/1.1 503")) {
      EXPECT_NE(answer.bytes.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer.bytes;
    }
  }
}

TEST(HttpServiceFraming, TwoHostHeadersGet400OnEveryRoute) {
  RouterOptions o;
  o.gate = admit_without_bearer_check();
  o.new_server = [] { return nullptr; };
  testing::TestService service(std::move(o));
  for (std::string_view path : {"/healthz", "/nowhere", "/mcp"}) {
    velmora::testing::RawConnection conn(service.port());
    conn.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: elsewhere.example\r\n\r\n");
    const auto answer = conn.read_until_close(10s);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 400 ")) << path << ": " << answer.bytes;
    EXPECT_TRUE(answer.closed) << path;
  }
}

}  // namespace
}  // namespace velmora_mcp::web
