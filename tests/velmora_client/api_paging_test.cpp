#include "velmora_client/api/paging.hpp"

#include <gtest/gtest.h>

#include "support/fake_tracker.hpp"
#include "velmora_client/models/issue.hpp"

namespace {

using velmora::testing::FakeTracker;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora_client::api::ApiError;
using velmora_client::api::fetch_all_pages;
using velmora_client::client::Client;
using velmora_client::client::ClientError;
using velmora_client::models::AgileBoard;
using Json = nlohmann::ordered_json;

constexpr const char* kPath = "/api/things?fields=id,name";

Json rows(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i)
    out.push_back({{"id", fmt::format("b-{}", i)}, {"name", fmt::format("Board {}", i)}});
  return out;
}

// A fake tracker serving `/api/things`, and a client for it.
struct Paging : ::testing::Test {
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};

  void serve(velmora::testing::Handler handler) { tracker.route("GET", "/api/things", std::move(handler)); }
  void serve_rows(Json items) {
    serve([items = std::move(items)](const HttpRequest& r) {
      return HttpResponse::json(200, velmora::testing::page_of(items, r));
    });
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) out.push_back(r.target);
    return out;
  }
};

std::string page(int skip) {
  return fmt::format("/api/things?fields=id,name&$top=100&$skip={}", skip);
}

struct PageCase {
  int rows;
  std::vector<std::string> targets;
};

struct PagingTable : Paging, ::testing::WithParamInterface<PageCase> {};

TEST_P(PagingTable, ReadsPagesOfAHundredUntilAShortPage) {
  serve_rows(rows(GetParam().rows));
  const auto boards = fetch_all_pages<AgileBoard>(client, kPath);
  ASSERT_EQ(boards.size(), std::size_t(GetParam().rows));
  for (std::size_t i = 0; i < boards.size(); ++i) EXPECT_EQ(boards[i].id, fmt::format("b-{}", i));
  EXPECT_EQ(targets(), GetParam().targets);
}

INSTANTIATE_TEST_SUITE_P(RowCounts, PagingTable,
                         ::testing::Values(PageCase{0, {page(0)}}, PageCase{99, {page(0)}},
                                           PageCase{100, {page(0), page(100)}},
                                           PageCase{250, {page(0), page(100), page(200)}}));

TEST_F(Paging, FailedPageFailsTheWholeReadAndNamesItsUrl) {
  serve([](const HttpRequest& r) {
    if (r.query_param("$skip") == "100") return HttpResponse::json(404, {{"error", "gone"}});
    return HttpResponse::json(200, rows(100));
  });
  try {
    fetch_all_pages<Json>(client, kPath);
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    ASSERT_EQ(e.kind, ApiError::Kind::Client);
    EXPECT_EQ(e.client_error->status, 404);
    EXPECT_TRUE(e.client_error->url.ends_with("&$top=100&$skip=100")) << e.client_error->url;
  }
}

TEST_F(Paging, AnswerThatIsNotAListIsADecodeFailure) {
  serve([](const HttpRequest&) { return HttpResponse::json(200, {{"id", "x"}}); });
  try {
    fetch_all_pages<Json>(client, kPath);
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    ASSERT_EQ(e.kind, ApiError::Kind::Client);
    EXPECT_EQ(e.client_error->kind, ClientError::Kind::Decode);
  }
}

TEST_F(Paging, StopsWhenAFullPageAddsNothingNew) {
  // A tracker that ignores $skip answers the first page again and again.
  serve([](const HttpRequest&) { return HttpResponse::json(200, rows(100)); });
  EXPECT_EQ(Json(fetch_all_pages<Json>(client, kPath)), rows(100));
  EXPECT_EQ(targets(), (std::vector<std::string>{page(0), page(100)}));
}

TEST_F(Paging, TrackerIgnoringTopIsReadOnce) {
  serve([](const HttpRequest&) { return HttpResponse::json(200, rows(250)); });
  EXPECT_EQ(Json(fetch_all_pages<Json>(client, kPath)), rows(250));
  EXPECT_EQ(tracker.requests().size(), 2u);
}

TEST_F(Paging, PageSizeZeroIsRefusedBeforeAnyRequest) {
  serve_rows(rows(3));
  EXPECT_THROW(velmora_client::api::fetch_pages<Json>(client, kPath, 0), ApiError);
  EXPECT_TRUE(tracker.requests().empty());
  EXPECT_EQ(velmora_client::api::fetch_pages<Json>(client, kPath, 2).size(), 3u);
  EXPECT_EQ(targets().back(), "/api/things?fields=id,name&$top=2&$skip=2");
}

}  // namespace
