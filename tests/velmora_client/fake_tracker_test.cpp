// The fake tracker's own rules that tests of the API operations lean on.
#include "support/fake_tracker.hpp"

#include <gtest/gtest.h>

#include "velmora_client/client.hpp"

namespace {

using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;
using velmora_client::client::Client;
using velmora_client::client::ClientError;
using Json = nlohmann::ordered_json;

TEST(FakeTracker, ChecksTheBearerTokenOnApiPathsBelowItsPrefix) {
  // The prefix "/yt" is part of base_url() but not of origin(), so a client on the origin reaches
  // the API only by spelling the prefix out.
  FakeTracker tracker(FakeTracker::Options{"/yt"});
  tracker.route("GET", "/api/ping", [](const auto&) { return HttpResponse::json(200, "pong"); });
  // The {name} segment is captured into params already decoded, so a request for a%20b answers "a
  // b".
  tracker.route("GET", "/files/{name}",
                [](const auto& r) { return HttpResponse::text(200, r.params.at("name")); });

  EXPECT_EQ(Client(tracker.base_url(), tracker.token()).get_json<Json>("/api/ping"), "pong");
  try {
    Client(tracker.base_url(), "wrong").get_json<Json>("/api/ping");
    ADD_FAILURE() << "no 401";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.status, 401);
  }
  // The anonymous client has an empty token, but the files path is outside /api and is answered
  // without a bearer check. A bare /api/ping from the origin misses the prefix and gets 404.
  Client anonymous(tracker.origin(), "");
  EXPECT_EQ(anonymous.get_with_retry(tracker.base_url() + "/files/a%20b", "*/*").body, "a b");
  try {
    anonymous.get_json<Json>("/api/ping");  // outside the prefix
    ADD_FAILURE() << "no 404";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.status, 404);
  }
  // The 404 request is still recorded, with its path as it was sent.
  EXPECT_EQ(tracker.requests().back().path, "/api/ping");
}

TEST(FakeTracker, PagesWithTopAndSkip) {
  FakeTracker tracker;
  tracker.route("GET", "/api/items", [](const auto& r) {
    return HttpResponse::json(200, velmora::testing::page_of(Json::array({0, 1, 2, 3, 4}), r));
  });
  Client c(tracker.base_url(), tracker.token());
  // The page skips first, then takes: skipping 1 of five and taking 2 gives 1 and 2. The fields
  // parameter has no effect on paging, and a skip past the end gives an empty array.
  EXPECT_EQ(c.get_json<Json>("/api/items?fields=id&$top=2&$skip=1"), Json::array({1, 2}));
  EXPECT_EQ(c.get_json<Json>("/api/items?$skip=4&$top=100"), Json::array({4}));
  EXPECT_EQ(c.get_json<Json>("/api/items?$skip=9"), Json::array());
  EXPECT_EQ(c.get_json<Json>("/api/items"), Json::array({0, 1, 2, 3, 4}));
}

// As the real tracker: without `$top` a collection answers its first 42
// elements, so a read that wants the whole list has to page.
TEST(FakeTracker, AnswersAtMost42ElementsWithoutTop) {
  FakeTracker tracker;
  Json items = Json::array();
  for (int i = 0; i < 50; ++i) items.push_back(i);
  tracker.route("GET", "/api/items", [&items](const auto& r) {
    return HttpResponse::json(200, velmora::testing::page_of(items, r));
  });
  Client c(tracker.base_url(), tracker.token());
  const Json first = c.get_json<Json>("/api/items?fields=id");
  ASSERT_EQ(first.size(), 42u);
  EXPECT_EQ(first.back(), 41);
  // From 40 the default of 42 reaches past the end, so only the last ten come back.
  EXPECT_EQ(c.get_json<Json>("/api/items?$skip=40"), Json::array({40, 41, 42, 43, 44, 45, 46, 47, 48, 49}));
  EXPECT_EQ(c.get_json<Json>("/api/items?$top=100").size(), 50u);
}

}  // namespace
