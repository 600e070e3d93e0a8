// The issue search, change and link tools of `vel mcp stdio`, called by the
// official MCP TypeScript SDK client against the stateful fake tracker: each
// result as the client sees it, and what the tracker received and now holds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_tracker.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/peer_skip.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::FakeAttachment;
using velmora::testing::FakeTracker;
using velmora::testing::TrackerState;

// Json is ordered_json, so the keys come back in the order the server wrote them. The checks on
// keys_of therefore pin the field order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(McpIssueChangeTools, EveryToolOnItsMainPathThroughTheSdk) {
  if (auto why = velmora::testing::sdk_unavailable()) SKIP_WITHOUT_PEER(*why);
  FakeTracker tracker;
  std::string slot;
  tracker.with_state([&](TrackerState& s) {
    s.add_project("P");
    s.add_issue("P", "first");
    s.add_issue("P", "second");
    s.add_issue("P", "third");
    const std::string board = s.add_board("Team");
    s.add_sprint(board, "Sprint 1", true);
    // Only P-1 is put in the sprint, so only its search hit carries a "sprints" key.
    s.boards[0].sprints[0].issues.push_back("P-1");
    // `slot` is used as the link path segment in the expected requests below.
    slot = s.add_link_type("Depend", "depends on", "is required for") + "s";
    s.attachments.push_back(FakeAttachment{"P-1", "8-1", "log.txt", "text/plain", "hello", 0});
  });

  // Ten calls in one session, each depending on the state left by the calls before it.
  auto run = velmora::testing::call_tools_with_sdk(tracker, Json::parse(R"([
    {"name": "search_issues", "arguments": {"query": "project: P", "top": 10}},
    {"name": "list_issue_custom_fields", "arguments": {"issue_id": "P-1"}},
    {"name": "update_issue", "arguments": {"issue_id": "P-1", "summary": "renamed", "description": "new text"}},
    {"name": "apply_command", "arguments": {"issue_id": "P-2", "command": "State Fixed"}},
    {"name": "delete_issue_attachment", "arguments": {"issue_id": "P-1", "attachment_id": "8-1"}},
    {"name": "list_link_types", "arguments": {}},
    {"name": "link_issues", "arguments": {"issue_id": "P-1", "link_type": "Depends On", "target_issue_id": "P-2"}},
    {"name": "list_issue_links", "arguments": {"issue_id": "P-1"}},
    {"name": "remove_issue_link", "arguments": {"issue_id": "P-1", "link_type": "depends on", "target_issue_id": "P-2"}},
    {"name": "delete_issue", "arguments": {"issue_id": "P-3"}}
  ])"));
  ASSERT_EQ(run.results.size(), 10u) << run.stderr_text;
  // Every call must succeed: no JSON-RPC error code and no isError result.
  for (const auto& r : run.results) {
    ASSERT_FALSE(r.code.has_value()) << r.name << ": " << r.message;
    ASSERT_FALSE(r.is_error) << r.name << ": " << r.text;
  }

  const Json hits = run.results[0].json();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(keys_of(hits[0]),
            (std::vector<std::string>{"idReadable", "summary", "description", "customFields", "sprints"}));
  EXPECT_EQ(hits[0]["sprints"][0]["name"], "Sprint 1");
  // A hit with no sprints leaves out the "sprints" key instead of holding an empty list.
  EXPECT_EQ(keys_of(hits[1]),
            (std::vector<std::string>{"idReadable", "summary", "description", "customFields"}));

  const Json fields = run.results[1].json();
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(keys_of(fields[0]), (std::vector<std::string>{"name", "value"}));

  const Json updated = run.results[2].json();
  EXPECT_EQ(updated["idReadable"], "P-1");
  EXPECT_EQ(updated["summary"], "renamed");
  EXPECT_EQ(keys_of(updated),
            (std::vector<std::string>{"idReadable", "summary", "description", "customFields"}));

  EXPECT_EQ(run.results[3].text,
            "{\n  \"ok\": true,\n  \"issue_id\": \"P-2\",\n  \"command\": \"State Fixed\"\n}");
  EXPECT_EQ(run.results[4].text,
            "{\n  \"ok\": true,\n  \"issue_id\": \"P-1\",\n  \"attachment_id\": \"8-1\"\n}");
  EXPECT_EQ(
      run.results[5].json().dump(),
      R"([{"name":"Depend","sourceToTarget":"depends on","targetToSource":"is required for","directed":true}])");
  // linkedIssueCounts is read after the write: one "depends on" after linking, and an empty object
  // after removal.
  EXPECT_EQ(
      run.results[6].json().dump(),
      R"({"ok":true,"issue_id":"P-1","link_type":"Depends On","target_issue_id":"P-2","linkedIssueCounts":{"depends on":1}})");
  EXPECT_EQ(run.results[7].json().dump(),
            R"([{"link_type":"Depend","direction":"OUTWARD","verb":"depends on","targets":["P-2"]}])");
  EXPECT_EQ(
      run.results[8].json().dump(),
      R"({"ok":true,"issue_id":"P-1","link_type":"depends on","target_issue_id":"P-2","linkedIssueCounts":{}})");
  EXPECT_EQ(run.results[9].text, "{\n  \"ok\": true,\n  \"deleted_issue_id\": \"P-3\"\n}");

  std::vector<std::string> requests;
  for (const auto& r : tracker.requests()) requests.push_back(r.method + " " + r.path);
  // Search reads the issues, then the sprints of each hit in order. update_issue reads P-1 before
  // it posts. link_issues and remove_issue_link each read P-1's links before and after their
  // write, with list_issue_links reading them in between.
  const std::vector<std::string> expected = {
      "GET /api/issues",
      "GET /api/issues/P-1/sprints",
      "GET /api/issues/P-2/sprints",
      "GET /api/issues/P-3/sprints",
      "GET /api/issues/P-1",
      "POST /api/issues/P-1",
      "POST /api/commands",
      "DELETE /api/issues/P-1/attachments/8-1",
      "GET /api/issueLinkTypes",
      "GET /api/issues/P-1/links",
      "POST /api/issues/P-1/links/" + slot + "/issues",
      "GET /api/issues/P-1/links",
      "GET /api/issues/P-1/links",
      "GET /api/issues/P-1/links",
      "DELETE /api/issues/P-1/links/" + slot + "/issues/P-2",
      "GET /api/issues/P-1/links",
      "DELETE /api/issues/P-3",
  };
  EXPECT_EQ(requests, expected);
  const auto all = tracker.requests();
  // These indexes follow the expected list: 0 is the search, 5 the POST to P-1, 6 the command.
  EXPECT_EQ(all[0].query_param("query"), "project: P");
  EXPECT_EQ(all[0].query_param("$top"), "10");
  EXPECT_EQ(all[5].body, R"({"summary":"renamed","description":"new text"})");
  EXPECT_EQ(all[6].body, R"({"query":"State Fixed","issues":[{"idReadable":"P-2"}]})");

  // The fake tracker's state must show the results of the writes, not just the replies.
  tracker.with_state([](TrackerState& s) {
    EXPECT_EQ(s.issue("P-1")->summary, "renamed");
    EXPECT_EQ(s.issue("P-2")->custom_fields[0]["value"]["name"], "Fixed");
    EXPECT_EQ(s.issue("P-3"), nullptr);
    EXPECT_TRUE(s.attachments.empty());
    EXPECT_TRUE(s.links.empty());
  });
  // The log shows only whether a summary or description was given, not their text.
  EXPECT_NE(run.stderr_text.find("issue_id=P-1 has_summary=true has_description=true"), std::string::npos)
      << run.stderr_text;
}

TEST(McpIssueChangeTools, TrackerFailuresAreJsonRpcErrorsWithTheTrackerText) {
  if (auto why = velmora::testing::sdk_unavailable()) SKIP_WITHOUT_PEER(*why);
  FakeTracker tracker;
  tracker.with_state([](TrackerState& s) {
    s.add_project("P");
    s.add_issue("P", "first");
    s.add_link_type("Depend", "depends on", "is required for");
  });
  // P-404 does not exist. "blocks" matches no verb of the only link type, "Depend".
  auto run = velmora::testing::call_tools_with_sdk(tracker, Json::parse(R"([
    {"name": "delete_issue", "arguments": {"issue_id": "P-404"}},
    {"name": "link_issues", "arguments": {"issue_id": "P-1", "link_type": "blocks", "target_issue_id": "P-2"}}
  ])"));
  ASSERT_EQ(run.results.size(), 2u) << run.stderr_text;
  EXPECT_EQ(run.results[0].code, -32603);
  EXPECT_NE(run.results[0].message.find("HTTP 404 from " + tracker.base_url() + "/api/issues/P-404: "),
            std::string::npos)
      << run.results[0].message;
  EXPECT_EQ(run.results[1].code, -32603);
  EXPECT_NE(run.results[1].message.find(
                "link type 'blocks' not found; available verbs: depends on, is required for"),
            std::string::npos)
      << run.results[1].message;
  // The unknown link type is caught before any link is posted.
  EXPECT_TRUE(tracker.requests("POST", "/api/issues/P-1/links").empty());
}

TEST(McpIssueChangeTools, SearchMarksAnIssueWhoseSprintsCouldNotBeRead) {
  if (auto why = velmora::testing::sdk_unavailable()) SKIP_WITHOUT_PEER(*why);
  FakeTracker tracker;
  tracker.with_state([](TrackerState& s) {
    s.add_project("P");
    s.add_issue("P", "first");
    s.add_issue("P", "second");
  });
  // Only P-2's sprint read fails, with 403.
  tracker.script("GET", "/api/issues/P-2/sprints",
                 {velmora::testing::tracker_error(403, "Forbidden", "no access to agile boards")});
  auto run = velmora::testing::call_tools_with_sdk(
      tracker, Json::parse(R"([{"name": "search_issues", "arguments": {"query": "project: P"}}])"));
  ASSERT_EQ(run.results.size(), 1u) << run.stderr_text;
  ASSERT_FALSE(run.results[0].code.has_value()) << run.results[0].message;
  const Json hits = run.results[0].json();
  ASSERT_EQ(hits.size(), 2u);
  // P-1 read its sprints without error and has none, so its hit has neither a warning nor sprints.
  EXPECT_FALSE(hits[0].contains("warning")) << hits[0];
  EXPECT_EQ(keys_of(hits[1]),
            (std::vector<std::string>{"idReadable", "summary", "description", "customFields", "warning"}));
  // The search still succeeds. P-2 is listed without sprints, and a warning carries the tracker's
  // status and text.
  const std::string warning = hits[1]["warning"];
  EXPECT_EQ(warning.rfind("could not fetch sprints for P-2; listed without sprints: HTTP 403 from ", 0), 0u)
      << warning;
  EXPECT_NE(warning.find("no access to agile boards"), std::string::npos) << warning;
}

}  // namespace
