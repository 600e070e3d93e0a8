/*
 * Tests the article API functions against a fake tracker that records every request. The Articles
 * fixture adds a DOC project in SetUp, seeds numbered articles on demand, and offers helpers to
 * list request targets by method, parse the last body and check that invalid input is refused
 * before anything is sent. Expected targets are built from the field lists the API exports.
 */
#include "velmora_client/api/articles.hpp"

#include <gtest/gtest.h>

#include "api_expect.hpp"
#include "support/fake_tracker.hpp"
#include "velmora_client/api/errors.hpp"

namespace {

using velmora::testing::FakeTracker;
using velmora::testing::TrackerState;
using velmora_client::api::ApiError;
using velmora_client::client::Client;
using Json = nlohmann::ordered_json;
namespace api = velmora_client::api;

// List requests use the list field set in the query, while single-article calls use the full set.
const std::string kList = std::string("/api/articles?fields=") + std::string(api::kArticleListFields);
const std::string kFull = std::string("fields=") + std::string(api::kArticleFields);

struct Articles : ::testing::Test {
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};
  std::string doc_id;

  void SetUp() override {
    doc_id = tracker.with_state([](TrackerState& s) { return s.add_project("DOC", "Docs"); });
  }
  void seed(int count) {
    tracker.with_state([&](TrackerState& s) {
      for (int i = 0; i < count; ++i) s.add_article(doc_id, "Article " + std::to_string(i), "text");
    });
  }
  std::vector<std::string> targets(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) {
      if (r.method == method) out.push_back(r.target);
    }
    return out;
  }
  Json last_body() const { return Json::parse(tracker.requests().back().body); }
  // Refused with ApiError::Invalid and `message` before any request.
  template <class F>
  void expect_invalid(F&& f, const std::string& message) {
    velmora::testing::expect_invalid(std::forward<F>(f), message);
    // An empty request log shows validation ran before the client sent anything.
    EXPECT_TRUE(tracker.requests().empty());
  }
};

TEST(ArticleQuery, ComposesProjectAndQuery) {
  using Opt = std::optional<std::string>;
  // A non-blank project becomes project: {NAME} and a non-blank query follows after one space
  // untouched; a blank query is dropped with a project but passed through as is without one.
  const std::vector<std::tuple<Opt, Opt, std::string>> cases = {
      {"DOC", "tag: docs", "project: {DOC} tag: docs"},
      {"DOC", "   ", "project: {DOC}"},
      {"DOC", std::nullopt, "project: {DOC}"},
      {"My Docs", " x ", "project: {My Docs}  x "},
      {std::nullopt, "   ", "   "},
      {std::nullopt, "tag: docs", "tag: docs"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& [project, query, expected] : cases)
    EXPECT_EQ(api::article_query(project, query), expected)
        << project.value_or("-") << "/" << query.value_or("-");
  // Either brace anywhere in the project name is refused with ApiError.
  EXPECT_THROW(api::article_query(std::string("D}OC"), std::nullopt), ApiError);
  EXPECT_THROW(api::article_query(std::string("{DOC"), std::string("x")), ApiError);
}

TEST_F(Articles, TopSendsOneRequestAfterTheQuery) {
  seed(7);
  const auto rows = api::list_articles(client, std::string("DOC"), std::string("tag: docs"), 5U);
  EXPECT_EQ(rows.size(), 5U);
  // With a limit, exactly one GET is sent carrying the percent-encoded query and $top, even when
  // the limit is zero.
  EXPECT_EQ(targets("GET"),
            std::vector<std::string>{kList + "&query=project%3A%20%7BDOC%7D%20tag%3A%20docs&$top=5"});
  tracker.clear_requests();
  api::list_articles(client, std::nullopt, std::string("   "), 0U);
  EXPECT_EQ(targets("GET"), std::vector<std::string>{kList + "&query=%20%20%20&$top=0"});
}

TEST_F(Articles, WithoutTopReadsEveryPage) {
  seed(250);
  const auto rows = api::list_articles(client, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), 250U);
  EXPECT_EQ(rows.back().summary, "Article 249");
  EXPECT_EQ(rows.front().content, "text");  // the fake ignores `fields=`
  // Without a limit, pages of 100 are read with a growing $skip, and the third page of 50 ends it,
  // so 250 articles take three requests.
  EXPECT_EQ(targets("GET"),
            (std::vector<std::string>{kList + "&$top=100&$skip=0", kList + "&$top=100&$skip=100",
                                      kList + "&$top=100&$skip=200"}));
}

TEST_F(Articles, RefusesBracesInTheProjectBeforeSending) {
  expect_invalid([&] { api::list_articles(client, std::string("DOC} or {X"), std::nullopt, std::nullopt); },
                 "project short name `DOC} or {X` may not contain '{' or '}'");
}

TEST_F(Articles, GetsAndDeletesByEncodedId) {
  seed(1);
  EXPECT_EQ(api::get_article(client, "DOC-A-1").summary, "Article 0");
  EXPECT_THROW(api::get_article(client, "a/b c"), ApiError);
  api::delete_article(client, "DOC-A-1");
  EXPECT_EQ(targets("GET"),
            (std::vector<std::string>{"/api/articles/DOC-A-1?" + kFull, "/api/articles/a%2Fb%20c?" + kFull}));
  EXPECT_EQ(targets("DELETE"), std::vector<std::string>{"/api/articles/DOC-A-1"});
  tracker.with_state([](TrackerState& s) { EXPECT_TRUE(s.articles.empty()); });
}

TEST_F(Articles, UpdateSendsOnlyTheGivenTexts) {
  seed(1);
  auto updated = api::update_article(client, "DOC-A-1", std::string(""), std::nullopt);
  EXPECT_EQ(updated.summary, "");
  // Only given texts are sent, so an empty summary goes out while missing content is left out;
  // with both given, summary comes first.
  EXPECT_EQ(last_body().dump(), R"({"summary":""})");
  updated = api::update_article(client, "DOC-A-1", std::string("S"), std::string("C"));
  EXPECT_EQ(last_body().dump(), R"({"summary":"S","content":"C"})");
  EXPECT_EQ(updated.content, "C");
  EXPECT_EQ(tracker.requests().back().target, "/api/articles/DOC-A-1?" + kFull);
  tracker.clear_requests();
  expect_invalid([&] { api::update_article(client, "DOC-A-1", std::nullopt, std::nullopt); },
                 "nothing to update: pass at least one of summary, content");
}

TEST_F(Articles, CreateResolvesTheProjectAndSendsTheBodyInOrder) {
  seed(1);
  tracker.clear_requests();
  const auto created = api::create_article(client, "DOC", "  Title  ", "", std::string(""));
  EXPECT_EQ(created.id_readable, "DOC-A-2");
  EXPECT_EQ(tracker.requests().back().target, "/api/articles?" + kFull);
  // The project goes by its resolved id, and summary and content are sent exactly as given, blanks
  // included, in that order.
  EXPECT_EQ(last_body().dump(),
            R"({"project":{"id":")" + doc_id + R"("},"summary":"  Title  ","content":""})");

  const auto parent_id =
      tracker.with_state([](TrackerState& s) { return s.articles.front()["id"].get<std::string>(); });
  const auto child = api::create_article(client, "DOC", "Child", "body", parent_id);
  EXPECT_EQ(last_body()["parentArticle"], Json({{"id", parent_id}}));
  ASSERT_TRUE(child.parent_article.has_value());
  EXPECT_EQ(child.parent_article->id, parent_id);

  // A parent id is not checked locally: the blank id is sent, and the server's refusal comes back
  // as ApiError.
  EXPECT_THROW(api::create_article(client, "DOC", "x", "", std::string(" ")), ApiError);
  EXPECT_EQ(last_body()["parentArticle"], Json({{"id", " "}}));
}

TEST_F(Articles, CreateChecksTextsFirstThenTheProject) {
  // Blank project and then blank summary are refused before any request; an unknown project is
  // only found by asking the server, yet no POST goes out.
  expect_invalid([&] { api::create_article(client, " ", " ", "", std::nullopt); },
                 "project short name is required");
  expect_invalid([&] { api::create_article(client, "DOC", "\t", "", std::nullopt); },
                 "article summary is required");
  try {
    api::create_article(client, "NOPE", "x", "", std::nullopt);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(std::string(e.what()), "project 'NOPE' not found");
  }
  EXPECT_TRUE(targets("POST").empty());
}

}  // namespace
