/*
 * Tests comments, work items, the missing-work check and daily sync against the fake tracker,
 * asserting both the results and the exact requests sent. The fixture pairs a fresh FakeTracker
 * with a Client built from its base URL and token. One test routes log output through `capture`
 * into the namespace-level `warnings` vector and then restores the log setup. The DailySync cases
 * run one shared body over several plans, comparing the steps reported as done with the write
 * requests that reached the fake.
 */
#include "velmora_client/api/comments.hpp"

#include <gtest/gtest.h>

#include "api_expect.hpp"
#include "common/log.hpp"
#include "support/fake_tracker.hpp"

namespace {

using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;
using velmora::testing::tracker_error;
using velmora::testing::TrackerState;
using velmora_client::api::ApiError;
using velmora_client::api::DailySyncFailure;
using velmora_client::api::DailySyncRequest;
using velmora_client::client::Client;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kDayStart = 1'700'006'400'000;  // 2023-11-15T00:00:00Z
// One day of 86,400,000 ms after kDayStart. The check tests treat the window as including its
// start and excluding its end.
constexpr std::int64_t kDayEnd = kDayStart + 86'400'000;

struct Comments : ::testing::Test {
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};

  std::vector<std::string> targets() const { return velmora::testing::method_targets(tracker); }
};

// The text is posted exactly as given, empty or padded with spaces; the issue id is
// percent-encoded into its path segment.
TEST_F(Comments, AddCommentPostsTheTextUnchanged) {
  velmora_client::api::add_comment(client, "ABC 1/2", "");
  velmora_client::api::add_comment(client, "ABC-12", "  *done*  ");
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/issues/ABC%201%2F2/comments?fields=id,text",
                                                 "POST /api/issues/ABC-12/comments?fields=id,text"}));
  EXPECT_EQ(tracker.requests()[1].body, R"({"text":"  *done*  "})");
  tracker.with_state([](TrackerState& s) { EXPECT_EQ(s.comments["ABC-12"][0]["text"], "  *done*  "); });
}

// Minutes are checked before the description: zero minutes with "x" still reports the minutes
// error. No request is sent for any refused call.
TEST_F(Comments, AddWorkItemChecksThenPostsMinutes) {
  struct Case {
    std::uint32_t minutes;
    const char* description;
    const char* error;
  };
  for (const Case& c : {Case{0, "", "minutes must be positive"}, Case{0, "x", "minutes must be positive"},
                        Case{5, "", "description is required"}}) {
    try {
      velmora_client::api::add_work_item(client, "P-1", c.minutes, c.description);
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, ApiError::Kind::Invalid);
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_TRUE(tracker.requests().empty());

  // A single space counts as a description, since only an empty one is refused. Minutes are posted
  // as the presentation "<n>m".
  velmora_client::api::add_work_item(client, "P-1", 1, " ");
  velmora_client::api::add_work_item(client, "P-1", 600, "review");
  const auto posts = tracker.requests("POST", "/api/issues/P-1/timeTracking/workItems");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target,
            "/api/issues/P-1/timeTracking/workItems?fields=date,duration(minutes),author(login),text");
  EXPECT_EQ(posts[0].body, R"({"duration":{"presentation":"1m"},"text":" "})");
  EXPECT_EQ(posts[1].body, R"({"duration":{"presentation":"600m"},"text":"review"})");

  // Items come back in the order they were added, so items[0] is the one-minute item. After
  // deleting it by id, only one item is left.
  const auto items = velmora_client::api::list_work_items_full(client, "P-1");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].duration.minutes, 600);
  velmora_client::api::delete_work_item(client, "P-1", items[0].id);
  EXPECT_EQ(tracker.requests("DELETE", "/api/issues/P-1/timeTracking/workItems/" + items[0].id).size(), 1u);
  EXPECT_EQ(velmora_client::api::list_work_items_full(client, "P-1").size(), 1u);
}

// Exactly 100 items force a second, empty page at skip 100, as with attachments.
TEST_F(Comments, ListWorkItemsReadsAnEmptySecondPageAfterAHundred) {
  tracker.with_state([](TrackerState& s) {
    for (int i = 0; i < 100; ++i) s.add_work_item("P-1", kDayStart, 30);
  });
  EXPECT_EQ(velmora_client::api::list_work_items_full(client, "P-1").size(), 100u);
  const std::string base =
      "GET /api/issues/P-1/timeTracking/workItems?fields=id,date,duration(minutes,presentation),"
      "author(login,fullName),text&$top=100&$skip=";
  EXPECT_EQ(targets(), (std::vector<std::string>{base + "0", base + "100"}));
}

// capture is handed to the log module by address, so what it records lives in this namespace-level
// vector; the test clears it before use.
std::vector<std::string> warnings;
void capture(std::string_view line) {
  warnings.emplace_back(line);
}

// The search returns five issues. P-1 has work at the window's start, inside it. P-2 has work only
// at the end and one millisecond before the start, both outside. P-3 has no summary and no work.
// P-4's fetch is refused. P-5's dateless item reads as the epoch, outside the window. So P-2, P-3
// and P-5 are missing, and P-4 is skipped with a single warning.
TEST_F(Comments, CheckWorkWindowEdgesAndSkippedIssues) {
  tracker.route("GET", "/api/issues", [](const velmora::testing::HttpRequest& r) {
    return HttpResponse::json(200,
                              velmora::testing::page_of(Json::array({
                                                            {{"idReadable", "P-1"}, {"summary", "at start"}},
                                                            {{"idReadable", "P-2"}, {"summary", "at end"}},
                                                            {{"idReadable", "P-3"}, {"updated", 5}},
                                                            {{"idReadable", "P-4"}, {"summary", "broken"}},
                                                            {{"idReadable", "P-5"}, {"summary", "undated"}},
                                                        }),
                                                        r));
  });
  tracker.with_state([](TrackerState& s) {
    s.add_work_item("P-1", kDayStart, 10);
    s.add_work_item("P-2", kDayEnd, 10);
    s.add_work_item("P-2", kDayStart - 1, 10);
  });
  // Two 403s are scripted because each of the two checks in this test fetches P-4 once.
  tracker.script("GET", "/api/issues/P-4/timeTracking/workItems",
                 {tracker_error(403, "Forbidden", "no"), tracker_error(403, "Forbidden", "no")});
  tracker.route("GET", "/api/issues/P-5/timeTracking/workItems", [](const velmora::testing::HttpRequest&) {
    return HttpResponse::json(200, Json::array({Json::object()}));  // no date: the epoch
  });
  warnings.clear();
  velmora::log::set_sink(&capture);
  // Only warnings and above from velmora_client::api reach the sink. The configuration and the
  // sink are reset right after the call, so later tests do not write into `warnings`.
  velmora::log::configure(
      {*velmora::log::parse_filter("velmora_client::api=warn"), velmora::log::Format::text, false});
  const auto report = velmora_client::api::check_work_report(client, kDayStart, kDayEnd);
  velmora::log::configure({});
  velmora::log::set_sink(nullptr);

  EXPECT_EQ(report.missing, (std::vector<std::string>{"P-2: at end", "P-3: ", "P-5: undated"}));
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].issue, "P-4");
  EXPECT_TRUE(report.skipped[0].error.starts_with("HTTP 403 from ")) << report.skipped[0].error;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("could not fetch work items for issue; skipping"), std::string::npos)
      << warnings[0];
  // The search asks only for idReadable, summary and updated, and each work-item fetch asks only
  // for date.
  EXPECT_EQ(tracker.requests()[0].target,
            "/api/issues?fields=idReadable,summary,updated&query=for:me&$top=100&$skip=0");
  EXPECT_EQ(tracker.requests()[1].target,
            "/api/issues/P-1/timeTracking/workItems?fields=date&$top=100&$skip=0");
  // Moving the window back by one millisecond swaps the outcome. P-1's work at kDayStart now falls
  // on the excluded end, while P-2's work at kDayStart - 1 falls inside.
  EXPECT_EQ(velmora_client::api::check_work(client, kDayStart - 1, kDayStart),
            (std::vector<std::string>{"P-1: at start", "P-3: ", "P-5: undated"}));
}

// An empty search gives an empty result after that one request, with no work-item fetches. A
// failed search throws instead of being skipped like a single issue.
TEST_F(Comments, CheckWorkWithoutIssuesAndWithAFailedSearch) {
  tracker.script("GET", "/api/issues",
                 {HttpResponse::json(200, Json::array()), tracker_error(400, "Bad", "query")});
  EXPECT_TRUE(velmora_client::api::check_work(client, 0, 1).empty());
  EXPECT_EQ(tracker.requests().size(), 1u);
  EXPECT_THROW(velmora_client::api::check_work(client, 0, 1), ApiError);
}

// One daily_sync plan, with the steps it should report as done and what it should write.
struct SyncCase {
  const char* name;
  DailySyncRequest request;
  std::vector<std::string> completed;
  const char* error;                // nullptr: success
  std::vector<std::string> posted;  // paths of the write requests, in order
};

class DailySync : public Comments, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(DailySync, RunsTheStepsInOrderAndReportsProgress) {
  const auto& c = GetParam();
  // Answers the state update with an issue, so the state step can succeed.
  tracker.script("POST", "/api/issues/{id}", {HttpResponse::json(200, {{"idReadable", "P-1"}})});
  // Only this plan makes the comment post fail, so it can check which steps ran before the
  // failure.
  if (std::string(c.name) == "CommentFails")
    tracker.script("POST", "/api/issues/{id}/comments", {tracker_error(500, "Server Error", "down")});
  std::vector<std::string> completed;
  std::string error;
  try {
    // On failure, DailySyncFailure carries the steps finished before it, and its message equals
    // that of the error it wraps.
    completed = velmora_client::api::daily_sync(client, "P-1", c.request);
  } catch (const DailySyncFailure& f) {
    completed = f.completed;
    error = f.what();
    EXPECT_EQ(error, f.error.what());
  }
  EXPECT_EQ(completed, c.completed);
  if (c.error == nullptr) {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  std::vector<std::string> posted;
  for (const auto& r : tracker.requests()) {
    // Only write requests are compared, so any lookups made between steps do not affect the order
    // checked.
    if (r.method != "GET") posted.push_back(r.path);
  }
  EXPECT_EQ(posted, c.posted);
}

const std::string kWork = "/api/issues/P-1/timeTracking/workItems";
const std::string kComment = "/api/issues/P-1/comments";

// Read together with the test below, a request holds minutes, comment, state and work text. Work
// text without minutes does nothing, and minutes need work or comment text even when a state is
// set. The comment can stand in as the work description. Steps run work, then comment, then state,
// and a failed comment stops the state step.
INSTANTIATE_TEST_SUITE_P(
    Plans, DailySync,
    ::testing::Values(SyncCase{"WorkAloneIsNothing",
                               {0, "", "", "notes"},
                               {},
                               "nothing to do: provide --minutes, --comment, or --state",
                               {}},
                      SyncCase{"MinutesWithoutText",
                               {30, "", "Fixed", ""},
                               {},
                               "work log requires --work or --comment when --minutes is set",
                               {}},
                      SyncCase{"CommentDescribesWork",
                               {45, "reviewed", "", ""},
                               {"logged 45 minutes", "added comment"},
                               nullptr,
                               {kWork, kComment}},
                      SyncCase{"CommentFails",
                               {45, "reviewed", "Fixed", "coding"},
                               {"logged 45 minutes"},
                               "HTTP 500 from ",
                               {kWork, kComment}},
                      SyncCase{"AllThree",
                               {15, "done", "Fixed", "coding"},
                               {"logged 15 minutes", "added comment", "set state to Fixed"},
                               nullptr,
                               {kWork, kComment, "/api/issues/P-1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// When both texts are given, the work item takes the work text and the comment keeps its own.
TEST_F(Comments, DailySyncWorkDescriptionPrefersWork) {
  velmora_client::api::daily_sync(client, "P-1", {20, "said", "", "did"});
  tracker.with_state([](TrackerState& s) {
    EXPECT_EQ(s.work_items["P-1"][0]["text"], "did");
    EXPECT_EQ(s.comments["P-1"][0]["text"], "said");
  });
}

}  // namespace
