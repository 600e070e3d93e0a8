// The issue search, change and link tool bodies against the fake tracker:
// their result texts (keys in order) and the requests they send.

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_tracker.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/tools/issues.hpp"

namespace {

using namespace velmora_mcp::tools::issues;
using velmora::testing::FakeTracker;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::json_body;
using velmora::testing::TrackerState;
using Json = nlohmann::ordered_json;

// Issues P-1 and P-2, a directed "Depend" and an undirected "Relates" type.
struct IssueChangeTools : ::testing::Test {
  // Each test gets its own fake tracker, so its state and its recorded requests start from what
  // the constructor below seeds.
  FakeTracker tracker;
  // Only the client member of the context is set. It points at the fake tracker's URL with the
  // fake's token.
  velmora_mcp::tools::ToolContext ctx;
  // Id of the "Depend" link type, which the tests build request paths from: that type's outward
  // slot on an issue is this id followed by "s".
  std::string depend;

  // Issues are added in order, so they come out as P-1 and P-2. The second link type is given
  // false, and list_link_types later reports it as "directed": false.
  IssueChangeTools() {
    ctx.client = std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token());
    tracker.with_state([&](TrackerState& s) {
      s.add_project("P");
      s.add_issue("P", "one");
      s.add_issue("P", "two");
      depend = s.add_link_type("Depend", "depends on", "is required for");
      s.add_link_type("Relates", "relates to", "relates to", false);
    });
  }

  // Method and path of each recorded request, in the order the fake received them. Sequences of
  // calls can then be compared as plain strings.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

// The verb is given as "  Depends ON ", yet it matches the "depends on" verb, and the answer
// echoes it unchanged. The counts come from the links read after the change, which is why one link
// gives "depends on": 1 and removing it gives an empty object.
TEST_F(IssueChangeTools, LinkAndRemoveReportTheCountsReadAfterTheChange) {
  const std::string linked = link_issues(ctx, {"P-1", "  Depends ON ", "P-2"});
  EXPECT_EQ(linked, R"({
  "ok": true,
  "issue_id": "P-1",
  "link_type": "  Depends ON ",
  "target_issue_id": "P-2",
  "linkedIssueCounts": {
    "depends on": 1
  }
})");
  // A link takes three requests: a read to resolve the verb into a slot, the POST into that slot,
  // then the read that the counts are built from.
  const std::vector<std::string> sequence = {"GET /api/issues/P-1/links",
                                             "POST /api/issues/P-1/links/" + depend + "s/issues",
                                             "GET /api/issues/P-1/links"};
  EXPECT_EQ(request_lines(), sequence);
  // The POST body names the target by its readable id alone.
  EXPECT_EQ(json_body(tracker.requests()[1])->dump(), R"({"idReadable":"P-2"})");

  // Cleared so that the removal's own three requests are indexed from 0.
  tracker.clear_requests();
  const Json removed = Json::parse(remove_issue_link(ctx, {"P-1", "depends on", "P-2"}));
  EXPECT_EQ(removed["linkedIssueCounts"], Json::object());
  // The DELETE sits between the two reads, and the target's readable id closes the slot path.
  EXPECT_EQ(request_lines()[1], "DELETE /api/issues/P-1/links/" + depend + "s/issues/P-2");
  EXPECT_EQ(request_lines().size(), 3u);
}

TEST_F(IssueChangeTools, AFailedReadAfterTheChangeStillReportsTheChange) {
  // The first read of the slots answers; every later one is refused.
  auto reads = std::make_shared<int>(0);
  const std::string slot = depend + "s";
  // This route replaces the fake's links endpoint. The shared counter lets the first GET (the verb
  // lookup) answer, while the read after the POST gets a 403.
  tracker.route("GET", "/api/issues/{id}/links", [reads, slot](const HttpRequest&) {
    // The post-increment means the first call sees 0 and answers 200; every later call sees 1 or
    // more and is refused.
    if ((*reads)++ > 0) return HttpResponse::json(403, {{"error", "Forbidden"}});
    Json type = {{"name", "Depend"},
                 {"sourceToTarget", "depends on"},
                 {"targetToSource", "is required for"},
                 {"directed", true}};
    // One OUTWARD slot of the Depend type with no issues is enough for "depends on" to resolve to
    // that slot.
    return HttpResponse::json(
        200, Json::array(
                 {{{"id", slot}, {"direction", "OUTWARD"}, {"linkType", type}, {"issues", Json::array()}}}));
  });
  const Json out = Json::parse(link_issues(ctx, {"P-1", "depends on", "P-2"}));
  EXPECT_EQ(out["ok"], true);
  // When the read after the change fails, the counts are left out and a warning is added; the call
  // itself still succeeds.
  EXPECT_FALSE(out.contains("linkedIssueCounts"));
  const std::string warning = out["warning"];
  EXPECT_EQ(warning.rfind(
                "the link was created, but reading the issue's links afterwards failed: HTTP 403 from ", 0),
            0u)
      << warning;
  // The POST reached the fake, so exactly one link is stored despite the failed read.
  EXPECT_EQ(tracker.with_state([](TrackerState& s) { return s.links.size(); }), 1u);
}

// The error lists each verb of the known types once. "relates to" names both directions of the
// undirected type but appears a single time.
TEST_F(IssueChangeTools, UnknownLinkTypeFailsAfterOneRead) {
  try {
    link_issues(ctx, {"P-1", "blocks", "P-2"});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "link type 'blocks' not found; available verbs: depends on, is required for, relates to");
  }
  // The lookup read is the only request, so nothing is posted for an unknown verb.
  EXPECT_EQ(request_lines(), std::vector<std::string>{"GET /api/issues/P-1/links"});
}

TEST_F(IssueChangeTools, LinkListsKeepTheirKeyRules) {
  // The stored link runs from P-2 to P-1, using the first type added (Depend).
  tracker.with_state(
      [](TrackerState& s) { s.links.push_back({s.link_types[0]["id"].get<std::string>(), "P-2", "P-1"}); });
  // Seen from P-1, that link is an INWARD slot named by the type's target-to-source verb.
  EXPECT_EQ(list_issue_links(ctx, {"P-1"}), R"([
  {
    "link_type": "Depend",
    "direction": "INWARD",
    "verb": "is required for",
    "targets": [
      "P-2"
    ]
  }
])");
  const Json types = Json::parse(list_link_types(ctx, {}));
  ASSERT_EQ(types.size(), 2u);
  // Each type is reported with its members in this order: name, sourceToTarget, targetToSource,
  // directed.
  EXPECT_EQ(
      types[1].dump(),
      R"({"name":"Relates","sourceToTarget":"relates to","targetToSource":"relates to","directed":false})");
}

// One update_issue call: which optional members are given, and the exact POST body expected for
// them.
struct UpdateCase {
  const char* name;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  const char* body;
};

// Parameterised over UpdateCase, reusing the fixture's seeded tracker and context.
class UpdateIssueBody : public IssueChangeTools, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateIssueBody, SendsOnlyTheGivenMembersAndAnswersTheIssue) {
  const Json out = Json::parse(update_issue(ctx, {"P-1", GetParam().summary, GetParam().description}));
  // A single POST both changes the issue and returns it; its fields query selects what the answer
  // holds.
  const auto posts = tracker.requests("POST", "/api/issues/P-1");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, GetParam().body);
  EXPECT_EQ(posts[0].query,
            "fields=idReadable,summary,customFields(name,value(login,fullName,presentation,name))");
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"idReadable", "summary", "description", "customFields"}));
}

// Members not given are left out of the body, an empty summary is still sent, and summary comes
// before description. Each case's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateIssueBody,
    ::testing::Values(UpdateCase{"Neither", std::nullopt, std::nullopt, "{}"},
                      UpdateCase{"OnlyDescription", std::nullopt, "d", R"({"description":"d"})"},
                      UpdateCase{"BothSummaryFirst", "s", "d", R"({"summary":"s","description":"d"})"},
                      UpdateCase{"EmptySummaryIsSent", "", std::nullopt, R"({"summary":""})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IssueChangeTools, StatusObjectsEchoTheArgumentsAsReceived) {
  tracker.route("DELETE", "/api/issues/{id}", [](const HttpRequest&) { return HttpResponse::empty(200); });
  // The id is percent-encoded in the request target (a space becomes %20) but is echoed unchanged
  // in the answer.
  EXPECT_EQ(delete_issue(ctx, {"P 1"}), "{\n  \"ok\": true,\n  \"deleted_issue_id\": \"P 1\"\n}");
  EXPECT_EQ(tracker.requests().back().target, "/api/issues/P%201");

  EXPECT_EQ(apply_command(ctx, {"P-2", "State Fixed"}),
            "{\n  \"ok\": true,\n  \"issue_id\": \"P-2\",\n  \"command\": \"State Fixed\"\n}");
  // A command is posted as its query text plus a list of issues identified by readable id.
  EXPECT_EQ(tracker.requests().back().body, R"({"query":"State Fixed","issues":[{"idReadable":"P-2"}]})");

  tracker.route("DELETE", "/api/issues/{id}/attachments/{a}",
                [](const HttpRequest&) { return HttpResponse::empty(200); });
  EXPECT_EQ(delete_attachment(ctx, {"P-2", "8-1"}),
            "{\n  \"ok\": true,\n  \"issue_id\": \"P-2\",\n  \"attachment_id\": \"8-1\"\n}");
}

TEST_F(IssueChangeTools, TrackerRefusalsCarryTheTrackerText) {
  try {
    delete_issue(ctx, {"P-404"});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // The message begins with the status and the full request URL, followed by the tracker's own
    // text.
    EXPECT_EQ(std::string(e.what()).rfind("HTTP 404 from " + tracker.base_url() + "/api/issues/P-404: ", 0),
              0u)
        << e.what();
  }
  // One request only: the 404 is not retried.
  EXPECT_EQ(tracker.requests().size(), 1u);
}

TEST_F(IssueChangeTools, CustomFieldsKeepNullValues) {
  tracker.route("GET", "/api/issues/{id}", [](const HttpRequest&) {
    return HttpResponse::json(
        200, Json::parse(R"({"id":"2-1","customFields":[{"name":"Due date","value":null}]})"));
  });
  // A null custom field value is kept as JSON null, not dropped.
  EXPECT_EQ(list_custom_fields(ctx, {"P/1"}),
            "[\n  {\n    \"name\": \"Due date\",\n    \"value\": null\n  }\n]");
  // The "/" in the id is encoded as %2F, so it cannot split the path.
  EXPECT_EQ(tracker.requests().back().target,
            "/api/issues/"
            "P%2F1?fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))");
}

// The caller pages a search: one request whether or not `top` is given.
// Without `top` the tracker answers its own default page (42 issues here,
// though 47 match), and `$top`/`$skip` go out only when given.
TEST_F(IssueChangeTools, SearchSendsOneRequestWhetherOrNotTopIsGiven) {
  // The fixture's two issues plus these 45 make 47 issues in P.
  tracker.with_state([](TrackerState& s) {
    for (int i = 0; i < 45; ++i) s.add_issue("P", "many");
  });
  // Each case gives the optional top and skip, the expected end of the query string, and the
  // expected number of hits.
  struct Case {
    std::optional<std::uint32_t> top, skip;
    std::string tail;
    std::size_t hits;
  };
  // Traced cases: without top, the fake's default page of 42 is returned. Skip 20 leaves 47−20=27.
  // Top 0 gives 0. Top 5 with skip 44 leaves only 47−44=3.
  for (const Case& c :
       {Case{std::nullopt, std::nullopt, "&query=", 42}, Case{std::nullopt, 20, "&query=&$skip=20", 27},
        Case{0, std::nullopt, "&query=&$top=0", 0}, Case{5, 44, "&query=&$top=5&$skip=44", 3}}) {
    tracker.clear_requests();
    EXPECT_EQ(Json::parse(search_issues(ctx, {"", c.top, c.skip})).size(), c.hits) << c.tail;
    const auto search = tracker.requests("GET", "/api/issues");
    ASSERT_EQ(search.size(), 1u) << c.tail;
    // Only the part from "&query=" onward is compared, so the fields selection does not matter
    // here.
    EXPECT_EQ(search[0].query.substr(search[0].query.find("&query=")), c.tail);
  }
  search_issues(ctx, {"project: P #x", std::nullopt, std::nullopt});
  // The query text is percent-encoded: ":" as %3A, a space as %20, "#" as %23.
  EXPECT_EQ(tracker.requests("GET", "/api/issues").back().query,
            "fields=idReadable,summary,customFields(name,value(login,fullName,presentation,name)),assignee("
            "fullName,login)&query=project%3A%20P%20%23x");
}

}  // namespace
