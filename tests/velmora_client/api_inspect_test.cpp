/*
 * Exercises inspect_issue, which reads an issue and then its comments, work items, sprints and
 * links. It also exercises list_issue_activities, which pages through an issue's activity. Each
 * test scripts or routes failing or malformed answers on single paths of a FakeTracker. It checks
 * that only the issue read throws, that each failed side read becomes one prefixed warning with
 * its list left empty, and which $skip offsets the activity paging sends.
 */
#include "velmora_client/api/inspect.hpp"

#include <gtest/gtest.h>

#include "support/fake_tracker.hpp"

namespace {

using velmora::testing::FakeTracker;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::tracker_error;
using velmora::testing::TrackerState;
using velmora_client::api::ApiError;
using velmora_client::client::Client;
using Json = nlohmann::ordered_json;

// The fixture seeds one comment and one work item, so an empty list in a result can only come from
// a failed read of that list.
struct Inspect : ::testing::Test {
  Inspect() {
    tracker.with_state([](TrackerState& s) {
      s.add_project("ABC");
      s.add_issue("ABC", "One");
      s.add_comment("ABC-1", "kept", 1);
      s.add_work_item("ABC-1", 1, 30, "w");
    });
  }
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};
};

TEST_F(Inspect, EachFailedSideReadLeavesItsListEmptyWithAWarningInOrder) {
  struct Case {
    const char* path;
    const char* warning;
  } cases[] = {
      {"/api/issues/ABC-1/comments", "comments: HTTP 403 from "},
      {"/api/issues/ABC-1/timeTracking/workItems", "work items: HTTP 403 from "},
      {"/api/issues/ABC-1/sprints", "sprints: HTTP 403 from "},
      {"/api/issues/ABC-1/links", "links: HTTP 403 from "},
  };
  for (const auto& c : cases) {
    // Each pass scripts a single 403 for one side path. The next pass expects only its own
    // warning, so this call uses up the scripted answer.
    tracker.script("GET", c.path, {tracker_error(403, "Forbidden", "denied")});
    const auto got = velmora_client::api::inspect_issue(client, "ABC-1");
    ASSERT_EQ(got.warnings.size(), 1u) << c.path;
    EXPECT_EQ(got.warnings[0].rfind(c.warning, 0), 0u) << got.warnings[0];
    EXPECT_EQ(got.comments.empty(), std::string(c.path).ends_with("comments"));
    EXPECT_EQ(got.work_items.empty(), std::string(c.path).ends_with("workItems"));
    EXPECT_EQ(got.issue.summary, "One");
  }

  // With all four paths failing at once, the warnings must keep the order comments, work items,
  // sprints, links.
  for (const auto& c : cases) tracker.script("GET", c.path, {tracker_error(403, "Forbidden", "denied")});
  const auto all = velmora_client::api::inspect_issue(client, "ABC-1");
  ASSERT_EQ(all.warnings.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(all.warnings[i].rfind(cases[i].warning, 0), 0u) << all.warnings[i];
}

TEST_F(Inspect, ALinksAnswerThatIsNoListIsOneWarning) {
  tracker.route("GET", "/api/issues/ABC-1/links",
                [](const HttpRequest&) { return HttpResponse::json(200, {{"a", 1}}); });
  const auto got = velmora_client::api::inspect_issue(client, "ABC-1");
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(got.warnings[0].rfind("links: decode response from ", 0), 0u) << got.warnings[0];
  EXPECT_TRUE(got.links.empty());
}

TEST_F(Inspect, OnlyTheIssueItselfIsFatal) {
  tracker.script("GET", "/api/issues/ABC-1", {tracker_error(404, "Not Found", "gone")});
  EXPECT_THROW(velmora_client::api::inspect_issue(client, "ABC-1"), ApiError);
  // Once the issue read fails, no side read is sent.
  EXPECT_EQ(tracker.requests().size(), 1u);
}

TEST_F(Inspect, ActivityPagingStopsAtTheLimit) {
  tracker.with_state([](TrackerState& s) {
    for (int i = 0; i < 250; ++i) s.add_activity("ABC-1", "CommentsCategory", 1000 + i);
  });
  struct Case {
    std::size_t limit;
    std::vector<std::string> skips;
    std::size_t returned;
  } cases[] = {
      {0, {"0"}, 0},
      {100, {"0"}, 100},
      {101, {"0", "100"}, 101},
      {150, {"0", "100"}, 150},
      {1000, {"0", "100", "200"}, 250},
  };
  // With 250 activities and pages of 100, limit 0 still sends one request at skip 0. Limit 100
  // stops after one full page. Limit 150 reads skip 0 and skip 100 and cuts the second page to 50.
  // Limit 1000 stops after the third page, which holds only 50.
  for (const auto& c : cases) {
    tracker.clear_requests();
    const auto got = velmora_client::api::list_issue_activities(client, "ABC-1", {"CommentsCategory"},
                                                                std::nullopt, std::nullopt, c.limit);
    EXPECT_EQ(got.size(), c.returned) << c.limit;
    std::vector<std::string> skips;
    for (const auto& r : tracker.requests()) skips.push_back(r.query_param("$skip").value_or("?"));
    EXPECT_EQ(skips, c.skips) << c.limit;
  }
}

}  // namespace
