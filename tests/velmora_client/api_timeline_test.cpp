/*
 * Tests how the timeline API turns a tracker issue's custom fields and links into a timeline
 * entry, and how `build_timeline` and `resolve_timeline_ids` work against a fake tracker. The
 * parameterized cases run raw issue JSON through the codec and `timeline_entry_from_issue` with a
 * chosen minutes-per-day. They check the start date, the estimation, the end date and whether that
 * end came from a stored due date. The fixture tests first register fake HTTP routes and then read
 * the recorded requests to check path and query encoding, paging, order, error propagation and
 * byte accounting under answer clipping.
 */
#include "velmora_client/api/timeline.hpp"

#include <gtest/gtest.h>

#include "support/fake_tracker.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/output.hpp"

namespace {

using velmora::testing::FakeTracker;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora_client::api::ApiError;
using velmora_client::api::RawTimelineIssue;
using velmora_client::api::TimelineIds;
using velmora_client::api::TimelineQuery;
using velmora_client::client::Client;
using velmora_client::models::TimelineConfig;
using velmora_client::models::TimelineEntry;
using Json = nlohmann::ordered_json;

constexpr std::int64_t kStart = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
// Milliseconds in one day; every expected end date below is `kStart` plus a whole number of these.
constexpr std::int64_t kDay = 86'400'000;

// Builds a raw issue with the fixed id "P-1" and summary "Plan", dumps it to text and decodes it.
// Each case therefore goes through the same decoding as a real server answer. Links default to an
// empty array.
RawTimelineIssue issue_with(Json custom_fields, Json links = Json::array()) {
  Json raw = {{"idReadable", "P-1"}, {"summary", "Plan"}, {"customFields", custom_fields}, {"links", links}};
  return velmora::codec::decode<RawTimelineIssue>(raw.dump());
}

// Wraps a value under the exact field name the converter looks for; names match case-sensitively,
// as the `NameIsCaseSensitive` case shows.
Json start(Json v) {
  return {{"name", "Start date"}, {"value", v}};
}
Json estimation(Json v) {
  return {{"name", "Estimation"}, {"value", v}};
}
Json due(Json v) {
  return {{"name", "Due date"}, {"value", v}};
}
// An estimation only counts as an object carrying `minutes`; a bare number gives no estimation
// (`BareNumberIsNoEstimation`).
Json minutes(std::int64_t m) {
  return {{"minutes", m}, {"presentation", "x"}};
}

// Formats a millisecond timestamp as a UTC date string; the cases only pass timestamps the
// formatter accepts.
std::string ymd(std::int64_t ms) {
  return *velmora_client::output::format_ymd_utc(ms);
}

// One parameter row: the input fields, the minutes-per-day setting and the four expected outputs.
// `nullopt` means the entry leaves that field empty. `stored` is true when the end date came from
// "Due date" and false when it was computed.
struct EndCase {
  const char* name;
  Json fields;
  std::int64_t per_day;
  std::optional<std::string> start_date;
  std::optional<std::int64_t> estimation;
  std::optional<std::string> end_date;
  std::optional<bool> stored;
};

class TimelineEnd : public ::testing::TestWithParam<EndCase> {};

// All four fields are compared, so each case also pins down which outputs stay empty.
TEST_P(TimelineEnd, ComputesDatesAndTheirOrigin) {
  const auto& c = GetParam();
  TimelineConfig config;
  config.minutes_per_day = c.per_day;
  const TimelineEntry e = velmora_client::api::timeline_entry_from_issue(issue_with(c.fields), config);
  EXPECT_EQ(e.start_date, c.start_date);
  EXPECT_EQ(e.estimation_minutes, c.estimation);
  EXPECT_EQ(e.end_date, c.end_date);
  EXPECT_EQ(e.end_date_stored, c.stored);
}

// The cases show end = start + ceil(estimation / per_day) days: 481/480 rounds up to 2 days, while
// 960/480 is exactly 2. A per_day of 0 or -5 acts as 1, so 30 minutes spans 30 days. A zero or
// negative estimation gives no end. A stored due date wins over the computed end. A start written
// with a decimal point is rejected. Only the first field with a given name is read, so a null
// first "Start date" hides the second.
INSTANTIATE_TEST_SUITE_P(
    Fields, TimelineEnd,
    ::testing::Values(
        EndCase{"OneDay",
                {start(kStart), estimation(minutes(480))},
                480,
                ymd(kStart),
                480,
                ymd(kStart + kDay),
                false},
        EndCase{"RoundsUp",
                {start(kStart), estimation(minutes(481))},
                480,
                ymd(kStart),
                481,
                ymd(kStart + 2 * kDay),
                false},
        EndCase{"TwoDays",
                {start(kStart), estimation(minutes(960))},
                480,
                ymd(kStart),
                960,
                ymd(kStart + 2 * kDay),
                false},
        EndCase{"ZeroPerDayIsOne",
                {start(kStart), estimation(minutes(30))},
                0,
                ymd(kStart),
                30,
                ymd(kStart + 30 * kDay),
                false},
        EndCase{"NegativePerDayIsOne",
                {start(kStart), estimation(minutes(30))},
                -5,
                ymd(kStart),
                30,
                ymd(kStart + 30 * kDay),
                false},
        EndCase{"ZeroEstimation",
                {start(kStart), estimation(minutes(0))},
                480,
                ymd(kStart),
                0,
                std::nullopt,
                std::nullopt},
        EndCase{"NegativeEstimation",
                {start(kStart), estimation(minutes(-60))},
                480,
                ymd(kStart),
                -60,
                std::nullopt,
                std::nullopt},
        EndCase{"NoStart", {estimation(minutes(480))}, 480, std::nullopt, 480, std::nullopt, std::nullopt},
        EndCase{"StoredWins",
                {start(kStart), estimation(minutes(480)), due(kStart + 9 * kDay)},
                480,
                ymd(kStart),
                480,
                ymd(kStart + 9 * kDay),
                true},
        EndCase{"DueWithoutStart",
                {due(Json{{"value", kStart}})},
                480,
                std::nullopt,
                std::nullopt,
                ymd(kStart),
                true},
        EndCase{"StartInObject",
                {start(Json{{"value", kStart}})},
                480,
                ymd(kStart),
                std::nullopt,
                std::nullopt,
                std::nullopt},
        EndCase{"StartWithDecimalPoint",
                {start(1.7e12)},
                480,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt},
        EndCase{"BareNumberIsNoEstimation",
                {start(kStart), estimation(480)},
                480,
                ymd(kStart),
                std::nullopt,
                std::nullopt,
                std::nullopt},
        EndCase{"FirstNamesakeOnly",
                {start(nullptr), start(kStart)},
                480,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt},
        EndCase{"NameIsCaseSensitive",
                {Json{{"name", "start date"}, {"value", kStart}}},
                480,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt},
        // Checked arithmetic: an end past the 64-bit range is no end, never a wrapped date.
        EndCase{"HugeEstimationOverflows",
                {start(kStart), estimation(minutes(INT64_MAX))},
                480,
                ymd(kStart),
                INT64_MAX,
                std::nullopt,
                std::nullopt},
        EndCase{"EndBeyondRange",
                {start(INT64_MAX - kDay), estimation(minutes(4800))},
                480,
                std::nullopt,
                4800,
                std::nullopt,
                std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Assignee names are the `fullName`s joined with ", "; a value that is a lone object with a login
// and no `fullName` yields no assignee.
TEST(TimelineEntryFromIssue, AssigneeNames) {
  const Json two =
      Json::array({{{"login", "a"}, {"fullName", "Ann"}}, {{"login", "b"}, {"fullName", "Bob"}}});
  EXPECT_EQ(
      velmora_client::api::timeline_entry_from_issue(issue_with({{{"name", "Assignee"}, {"value", two}}}), {})
          .assignee,
      "Ann, Bob");
  EXPECT_EQ(velmora_client::api::timeline_entry_from_issue(
                issue_with({{{"name", "Assignee"}, {"value", {{"login", "a"}}}}}), {})
                .assignee,
            std::nullopt);
}

// Builds one link entry. The direction key is left out when `nullopt`, and issues are listed by
// `idReadable` in the given order, duplicates included.
Json link(std::optional<std::string> direction, Json type, std::vector<std::string> ids) {
  Json issues = Json::array();
  for (const auto& id : ids) issues.push_back({{"idReadable", id}});
  Json out = {{"linkType", type}, {"issues", issues}};
  if (direction) out["direction"] = *direction;
  return out;
}

// The expectations show that a link is a dependency when its verb for the link's direction is
// "Depends On". That verb is `sourceToTarget` for OUTWARD, BOTH or no direction, and
// `targetToSource` for INWARD. The parent is the first issue of the first inward subtask link that
// has any issues. Children come from outward subtask links, duplicates kept.
TEST(TimelineEntryFromIssue, DependenciesParentAndChildren) {
  const Json depend = {
      {"name", "Depend"}, {"sourceToTarget", "Depends On"}, {"targetToSource", "is required for"}};
  const Json reversed = {{"name", "Needs"}, {"sourceToTarget", "blocks"}, {"targetToSource", "Depends On"}};
  const Json subtask = {
      {"name", "Subtask"}, {"sourceToTarget", "parent for"}, {"targetToSource", "subtask of"}};
  const Json links = Json::array({
      link("OUTWARD", depend, {"D-1", "D-2"}),
      link("INWARD", depend, {"R-1"}),              // is required for: not a dependency
      link("INWARD", reversed, {"D-3"}),            // inward own verb "Depends On"
      link("INWARD", subtask, {}),                  // no issues: sets no parent
      link("INWARD", subtask, {"UP-1", "UP-2"}),    // first issue is the parent
      link("INWARD", subtask, {"UP-3"}),            // parent already set
      link(std::nullopt, subtask, {"C-1", "C-1"}),  // no direction: outward, children
      link("BOTH", depend, {"D-4"}),
  });
  const auto e = velmora_client::api::timeline_entry_from_issue(issue_with(Json::array(), links), {});
  EXPECT_EQ(e.dependencies, (std::vector<std::string>{"D-1", "D-2", "D-3", "D-4"}));
  EXPECT_EQ(e.parent, "UP-1");
  EXPECT_EQ(e.children, (std::vector<std::string>{"C-1", "C-1"}));
  EXPECT_EQ(e.id, "P-1");
  EXPECT_EQ(e.summary, "Plan");
}

// Each test gets a fresh fake tracker and a client built from its URL and token; `tracker` is
// declared first, so it is constructed before `client` reads it.
struct Timeline : ::testing::Test {
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};
  // Every issue id answers 200 with summary "S <id>" and a start date, except "BAD", which answers
  // with a 404 tracker error.
  void serve_issues() {
    tracker.route("GET", "/api/issues/{id}", [](const HttpRequest& r) {
      const auto& id = r.params.at("id");
      if (id == "BAD") return velmora::testing::tracker_error(404, "Not Found", "no such issue");
      return HttpResponse::json(
          200, {{"idReadable", id}, {"summary", "S " + id}, {"customFields", Json::array({start(kStart)})}});
    });
  }
};

// Each id is fetched with its own request in the given order. A repeated id makes a second request
// and an equal entry. The space in "P 1" is percent-encoded in the path, and the fields selector
// names exactly what the converter reads.
TEST_F(Timeline, ExplicitIdsAreFetchedInOrderDuplicatesKept) {
  serve_issues();
  const auto t = velmora_client::api::build_timeline(client, TimelineIds{{"P-2", "P 1", "P-2"}}, {});
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.entries[0].id, "P-2");
  EXPECT_EQ(t.entries[1].summary, "S P 1");
  EXPECT_EQ(t.entries[2], t.entries[0]);
  const auto requests = tracker.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(
      requests[1].target,
      "/api/issues/P%201?fields=idReadable,summary,customFields(name,value(login,fullName,presentation,name,"
      "minutes)),links(direction,linkType(name,sourceToTarget,targetToSource),issues(idReadable))");
}

// Pages hold 100 rows. The first page is full, so a second page at `$skip=100` is requested, and
// its short length ends paging. Its repeated Q-0 is dropped, giving 100 + 1 = 101 ids. The query's
// ':', ' ' and '#' are encoded as %3A, %20 and %23.
TEST_F(Timeline, QueryIsSearchedPagedAndEncoded) {
  serve_issues();
  tracker.route("GET", "/api/issues", [](const HttpRequest& r) {
    Json rows = Json::array();
    for (int i = 0; i < 100; ++i) rows.push_back({{"idReadable", "Q-" + std::to_string(i)}, {"other", 1}});
    // The second page repeats an issue (the list moved): it is kept once.
    if (r.query_param("$skip") == "100")
      rows = Json::array({{{"idReadable", "Q-0"}}, {{"idReadable", "Q-100"}}});
    return HttpResponse::json(200, rows);
  });
  const auto ids = velmora_client::api::resolve_timeline_ids(client, TimelineQuery{"project: P #Unresolved"});
  ASSERT_EQ(ids.size(), 101u);
  EXPECT_EQ(ids.back(), "Q-100");
  EXPECT_EQ(tracker.requests()[0].target,
            "/api/issues?fields=idReadable&query=project%3A%20P%20%23Unresolved&$top=100&$skip=0");
}

// An empty id list makes no request at all. A query whose first page is empty makes exactly one
// search request and fetches no issues.
TEST_F(Timeline, EmptySelectionSendsNothingAndAnEmptyQueryResultGivesNoEntries) {
  serve_issues();
  EXPECT_TRUE(velmora_client::api::build_timeline(client, TimelineIds{}, {}).entries.empty());
  EXPECT_TRUE(tracker.requests().empty());
  tracker.route("GET", "/api/issues",
                [](const HttpRequest&) { return HttpResponse::json(200, Json::array()); });
  EXPECT_TRUE(velmora_client::api::build_timeline(client, TimelineQuery{"none"}, {}).entries.empty());
  EXPECT_EQ(tracker.requests().size(), 1u);
}

// Fetching stops at the first failure: P-1 and BAD are requested but P-3 is not, hence 2 requests.
// The 404 surfaces as a Client-kind `ApiError` carrying the status.
TEST_F(Timeline, OneFailingIssueFailsTheWholeTimeline) {
  serve_issues();
  try {
    velmora_client::api::build_timeline(client, TimelineIds{{"P-1", "BAD", "P-3"}}, {});
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, ApiError::Kind::Client);
    EXPECT_EQ(e.client_error->status, 404);
  }
  EXPECT_EQ(tracker.requests().size(), 2u);
}

// Each issue is read, made an entry and dropped: of a call's totals its
// entry counts, as the JSON text and values it holds, and the issue's
// answer nothing once used.
TEST_F(Timeline, EachEntryCountsTowardTheCallsTotalsAndItsIssuesAnswerNoMore) {
  // Each answer carries a 5,000-character Notes value that no entry field holds.
  constexpr std::size_t kNotes = 5'000;
  tracker.route("GET", "/api/issues/{id}", [](const HttpRequest& r) {
    const Json notes = {{"name", "Notes"}, {"value", std::string(kNotes, 'n')}};
    return HttpResponse::json(200, {{"idReadable", r.params.at("id")},
                                    {"summary", "S"},
                                    {"customFields", Json::array({start(kStart), notes})}});
  });
  constexpr std::size_t kValueBytes = 8;
  // The last argument, `kValueBytes`, is the per-value charge that the kept total is checked
  // against below.
  const velmora_client::client::ClippedAnswers clipped(1 << 20, 1 << 20, 1 << 20, 1 << 16, 1 << 16,
                                                       kValueBytes);
  const velmora_client::http::AnswerClip& clip = *velmora_client::client::ClippedAnswers::current();
  const auto t = velmora_client::api::build_timeline(client, TimelineIds{{"P-1", "P-2", "P-3"}}, {});
  ASSERT_EQ(t.entries.size(), 3u);
  // Sums what every entry holds. For example, 200 text bytes and 10 values would require received
  // == 200 and kept == 200 + 10 * 8 = 280.
  std::size_t bytes = 0;
  std::size_t values = 0;
  for (const auto& entry : t.entries) {
    const auto held = velmora_client::api::held_by(entry);
    bytes += held.bytes;
    values += held.values;
  }
  EXPECT_GT(values, 3u);
  EXPECT_EQ(clip.received, bytes);
  EXPECT_EQ(clip.kept, bytes + values * kValueBytes);
  // Received stays below 5,000 even though each answer held a 5,000-character Notes, so that text
  // is not counted.
  EXPECT_LT(clip.received, kNotes);
}

// A search row without `idReadable` is not skipped: decoding fails with an `ApiError` whose
// message names the missing field.
TEST_F(Timeline, RowWithoutIdFailsToDecode) {
  tracker.route("GET", "/api/issues", [](const HttpRequest&) {
    return HttpResponse::json(200, Json::array({{{"summary", "no id"}}}));
  });
  try {
    velmora_client::api::resolve_timeline_ids(client, TimelineQuery{"x"});
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_NE(std::string(e.what()).find("missing field `idReadable`"), std::string::npos) << e.what();
  }
}

}  // namespace
