// The HTTP server's parts alone: the table of connections and its cap, the
// body budget, and the order in which the service ends its parts.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/raw_connection.hpp"
#include "velmora_mcp/web/server/body_budget.hpp"
#include "velmora_mcp/web/server/connection_table.hpp"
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

TEST(ConnectionTable, AChosenConnectionThatHearsFromItsClientGoesOn) {
  Table table(1);
  auto conns = admit(table, 1);
  auto admission = table.admit(std::make_shared<FakeConnection>());
  EXPECT_EQ(admission.to_close, conns[0]);
  table.heard(*conns[0]);
  EXPECT_FALSE(conns[0]->place.evicted);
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
    EXPECT_FALSE(b.hold(41));
    EXPECT_TRUE(b.hold(40));
    EXPECT_EQ(share.held(), 100u);
    a.release();
    EXPECT_EQ(share.held(), 40u);
  }
  EXPECT_EQ(share.held(), 0u);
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

}  // namespace
}  // namespace velmora_mcp::web
