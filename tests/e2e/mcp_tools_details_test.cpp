// An assistant reading issues in depth and moving files through `vel mcp
// stdio`, driven by the official MCP SDK client against the fake tracker:
// what each tool answers and what the tracker received.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/fake_tracker.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/peer_skip.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::FakeAttachment;
using velmora::testing::FakeTracker;
using velmora::testing::SdkToolResult;
using velmora::testing::TempDir;
using velmora::testing::TrackerState;

// Collects an object's keys in stored order; with ordered_json that is the order the server wrote
// them, so comparing the result to a list checks field order as well as field names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

// Fixture seeding project DEMO with a "Start date" date field, user jd, and two issues. DEMO-1 has
// a description, a comment, a 45-minute work item, a place in the current Sprint 1, a "depends on"
// link to DEMO-2, three comment activities and attachment 72-1. Because two issues exist, the next
// one created is DEMO-3.
struct McpToolsDetails : ::testing::Test {
  FakeTracker tracker;

  void SetUp() override {
    // Skips rather than fails when the MCP SDK client cannot run here.
    if (auto why = velmora::testing::sdk_unavailable()) SKIP_WITHOUT_PEER(*why);
    tracker.with_state([](TrackerState& s) {
      s.add_project("DEMO");
      s.project_by_short_name("DEMO")->custom_fields.push_back(
          TrackerState::project_field("SimpleProjectCustomField", "Start date", "date"));
      s.add_user("jd", "Jane Doe");
      s.add_issue("DEMO", "Login fails", "Steps to reproduce");
      s.add_issue("DEMO", "Session expires");
      s.add_comment("DEMO-1", "Seen on staging", 1'700'000'000'000);
      s.add_work_item("DEMO-1", 1'700'000'000'000, 45, "triage");
      const std::string board = s.add_board("Main");
      s.add_sprint(board, "Sprint 1", true);
      s.board(board)->sprints.front().issues.push_back("DEMO-1");
      const std::string depend = s.add_link_type("Depend", "depends on", "is required for");
      s.links.push_back({depend, "DEMO-1", "DEMO-2"});
      for (int i = 0; i < 3; ++i) s.add_activity("DEMO-1", "CommentsCategory", 1'700'000'000'000 + i);
      s.attachments.push_back(
          FakeAttachment{"DEMO-1", "72-1", "shot.png", "image/png", "PNGDATA", 1'700'000'000'000});
    });
  }

  // Runs the calls in one session; the results by position.
  std::vector<SdkToolResult> run(const Json& calls) {
    // Clearing first makes sent() and tracker.requests() reflect only this session, not the
    // seeding.
    tracker.clear_requests();
    auto session = velmora::testing::call_tools_with_sdk(tracker, calls);
    // EXPECT rather than ASSERT, so every failing call is reported. The count falls short when the
    // session stops early, and stderr then shows why.
    EXPECT_EQ(session.results.size(), calls.size()) << session.stderr_text;
    for (const auto& r : session.results) {
      // A set code is a protocol-level error, while is_error marks a tool result flagged as
      // failed; either one fails the test.
      EXPECT_FALSE(r.code.has_value()) << r.name << ": " << r.message;
      EXPECT_FALSE(r.is_error) << r.name << ": " << r.text;
    }
    return session.results;
  }
  // Keeps the method and path but drops the query string, so the expected lists stay free of field
  // selections. Queries are checked separately through query_param.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) {
      out.push_back(r.method + " " + r.path);
    }
    return out;
  }
};

TEST_F(McpToolsDetails, ReadsAnIssueItsHistoryAndItsTimeline) {
  const auto results = run(Json::parse(R"([
      {"name": "get_issue", "arguments": {"issue_id": "DEMO-1"}},
      {"name": "get_issue_activities", "arguments": {"issue_id": "DEMO-1", "limit": 2}},
      {"name": "get_issue_timeline", "arguments": {"issue_ids": ["DEMO-1", "DEMO-2"]}}])"));
  ASSERT_EQ(results.size(), 3U);

  // get_issue answers with one object joining the issue with its comments, work items and links,
  // in that key order.
  const Json issue = results[0].json();
  EXPECT_EQ(keys(issue), (std::vector<std::string>{"issue", "comments", "workItems", "links", "warnings"}));
  EXPECT_EQ(issue["issue"]["idReadable"], "DEMO-1");
  EXPECT_EQ(issue["issue"]["description"], "Steps to reproduce");
  EXPECT_EQ(issue["issue"]["sprints"][0]["name"], "Sprint 1");
  EXPECT_EQ(issue["comments"][0]["text"], "Seen on staging");
  EXPECT_EQ(issue["workItems"][0]["duration"]["minutes"], 45);
  EXPECT_EQ(issue["warnings"], Json::array());
  // Link slots come in no fixed order. The flag keeps the outcome of the last slot whose verb is
  // "depends on".
  bool depends = false;
  for (const auto& slot : issue["links"]) {
    if (slot.value("verb", "") == "depends on") depends = slot["issues"][0]["idReadable"] == "DEMO-2";
  }
  EXPECT_TRUE(depends) << issue["links"];

  const Json activities = results[1].json();
  // Three activities are seeded and limit 2 caps the answer at two. The request below still asks
  // for a page of 100, so the cap is applied to what comes back.
  ASSERT_EQ(activities.size(), 2U);
  EXPECT_EQ(keys(activities[0]),
            (std::vector<std::string>{"id", "timestamp", "author", "category", "field", "added", "removed"}));

  const Json timeline = results[2].json();
  ASSERT_EQ(timeline["entries"].size(), 2U);
  EXPECT_EQ(keys(timeline["entries"][0]),
            (std::vector<std::string>{"id", "summary", "dependencies", "children"}));
  // The seeded link, DEMO-1 depends on DEMO-2, becomes DEMO-1's only dependency.
  EXPECT_EQ(timeline["entries"][0]["dependencies"], Json({"DEMO-2"}));

  // get_issue makes five reads (issue, comments, work items, sprints, links) and activities makes
  // one. The timeline then reads each issue named in issue_ids once.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /api/issues/DEMO-1",
                        "GET /api/issues/DEMO-1/comments",
                        "GET /api/issues/DEMO-1/timeTracking/workItems",
                        "GET /api/issues/DEMO-1/sprints",
                        "GET /api/issues/DEMO-1/links",
                        "GET /api/issues/DEMO-1/activities",
                        "GET /api/issues/DEMO-1",
                        "GET /api/issues/DEMO-2",
                    }));
  const auto activity_reads = tracker.requests("GET", "/api/issues/DEMO-1/activities");
  ASSERT_EQ(activity_reads.size(), 1U);
  EXPECT_EQ(activity_reads[0].query_param("$top"), "100");
  EXPECT_EQ(activity_reads[0].query_param("$skip"), "0");
  // The tracker refuses an activities request without categories: the tool
  // asks for the same set as `vel issue history`.
  EXPECT_EQ(
      activity_reads[0].query_param("categories"),
      "IssueCreatedCategory,CustomFieldCategory,SummaryCategory,DescriptionCategory,ProjectCategory,"
      "CommentsCategory,LinksCategory,TagsCategory,SprintCategory,AttachmentsCategory,WorkItemCategory");
}

TEST_F(McpToolsDetails, CreatesAnIssueAndSchedulesIt) {
  const auto results = run(Json::parse(R"([
      {"name": "create_issue", "arguments": {"project_short_name": "DEMO", "summary": "Add SSO",
                                             "issue_type": "Task", "assignee": "jd"}},
      {"name": "set_issue_schedule", "arguments": {"issue_id": "DEMO-3", "start_date": "2026-02-02",
                                                   "estimation_minutes": 90}}])"));
  ASSERT_EQ(results.size(), 2U);

  const Json created = results[0].json();
  EXPECT_EQ(keys(created),
            (std::vector<std::string>{"idReadable", "summary", "description", "customFields"}));
  // Two issues are seeded, so the created one is DEMO-3, the id the schedule call names in
  // advance.
  EXPECT_EQ(created["idReadable"], "DEMO-3");
  EXPECT_EQ(results[1].json().dump(),
            R"({"ok":true,"issue_id":"DEMO-3","applied":{"Start date":"2026-02-02","Estimation":"90m"}})");

  // The short name is resolved through the project list before creating. The start date goes as a
  // field update on the issue, while the estimate goes as a tracker command.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/admin/projects", "POST /api/issues",
                                              "POST /api/issues/DEMO-3", "POST /api/commands"}));
  const auto commands = tracker.requests("POST", "/api/commands");
  ASSERT_EQ(commands.size(), 1U);
  // estimation_minutes 90 is written as the duration text "90m".
  EXPECT_EQ(Json::parse(commands[0].body)["query"], "Estimation 90m");
  tracker.with_state([](TrackerState& s) {
    const Json fields = s.issue("DEMO-3")->custom_fields;
    const auto start =
        std::find_if(fields.begin(), fields.end(), [](const Json& f) { return f["name"] == "Start date"; });
    ASSERT_NE(start, fields.end()) << fields;
    // The date is stored as noon UTC. Eight hours behind UTC, the -8*60 argument, that is 04:00 on
    // the same day, so the shown date stays 2026-02-02.
    EXPECT_EQ((*start)["value"], 1'770'033'600'000);  // 2026-02-02T12:00Z
    EXPECT_EQ(s.date_shown("DEMO-3", "Start date", -8 * 60), "2026-02-02");
  });
}

TEST_F(McpToolsDetails, ListsUploadsAndDownloadsAttachments) {
  TempDir dir;
  // "stack trace\n" is 12 bytes, the size the upload must report.
  velmora::testing::write_file(dir / "trace.log", "stack trace\n");
  const auto results = run(Json::array({
      Json{{"name", "list_issue_attachments"}, {"arguments", {{"issue_id", "DEMO-1"}}}},
      Json{{"name", "add_issue_attachment"},
           {"arguments", {{"issue_id", "DEMO-1"}, {"file_path", (dir / "trace.log").string()}}}},
      Json{{"name", "add_issue_attachment"},
           {"arguments", {{"issue_id", "DEMO-1"}, {"content", "aGVsbG8="}, {"filename", "notes/hello.txt"}}}},
      Json{{"name", "get_issue_attachment"},
           {"arguments", {{"issue_id", "DEMO-1"}, {"attachment_id", "72-1"}}}},
  }));
  ASSERT_EQ(results.size(), 4U);

  const Json listed = results[0].json();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(keys(listed[0]),
            (std::vector<std::string>{"id", "name", "url", "size", "mimeType", "created", "author"}));
  // The listing carries a signed download URL for each attachment.
  EXPECT_EQ(listed[0]["url"], "/api/files/attachments/72-1?sign=fake");

  // Uploading from file_path names the attachment after the file.
  EXPECT_EQ(results[1].json()[0]["name"], "trace.log");
  EXPECT_EQ(results[1].json()[0]["size"], 12);
  // With inline content, the directory part of filename is dropped, leaving hello.txt.
  EXPECT_EQ(results[2].json()[0]["name"], "hello.txt");

  const Json file = results[3].json();
  EXPECT_EQ(keys(file),
            (std::vector<std::string>{"id", "name", "url", "size", "mimeType", "content_base64"}));
  // The downloaded bytes of the seeded "PNGDATA" attachment come back base64-encoded in
  // content_base64.
  EXPECT_EQ(file["content_base64"], "UE5HREFUQQ==");

  // get_issue_attachment reads the attachment list to find 72-1, then fetches its file URL. The
  // ?sign query does not show because only paths are compared.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /api/issues/DEMO-1/attachments",
                        "POST /api/issues/DEMO-1/attachments",
                        "POST /api/issues/DEMO-1/attachments",
                        "GET /api/issues/DEMO-1/attachments",
                        "GET /api/files/attachments/72-1",
                    }));
  tracker.with_state([](TrackerState& s) {
    // The seeded attachment plus the two uploads. The stored "hello" shows that the inline content
    // was decoded from base64 before upload.
    ASSERT_EQ(s.attachments.size(), 3U);
    EXPECT_EQ(s.attachments[1].bytes, "stack trace\n");
    EXPECT_EQ(s.attachments[2].bytes, "hello");
  });
}

TEST_F(McpToolsDetails, RefusesToUploadTheServersOwnFilesHoweverThePathIsSpelled) {
  // The server's environment holds the tracker token: a prompt-injected
  // assistant must not be able to post it to the tracker as an attachment.
  TempDir dir;
  // notes.txt hides /proc/self/environ behind an ordinary file name, and reports makes /proc look
  // like an ordinary directory.
  std::filesystem::create_symlink("/proc/self/environ", dir / "notes.txt");
  std::filesystem::create_symlink("/proc", dir / "reports");
  std::filesystem::create_directory(dir / "sub");
  struct Case {
    std::string path;
    std::string resolves_under;
  };
  // Each case reaches /proc or /dev by a different spelling: directly, through a file symlink,
  // through a directory symlink, with ".." after a plain directory, and through /proc/self/root,
  // which leads back to the root. resolves_under is the prefix the refusal must name.
  std::vector<Case> cases = {
      {"/proc/self/environ", "/proc"},
      {(dir / "notes.txt").string(), "/proc"},
      {(dir / "reports/self/environ").string(), "/proc"},
      {(dir / "sub/../reports/self/cmdline").string(), "/proc"},
      {"/proc/self/root/proc/self/environ", "/proc"},
      {"/dev/null", "/dev"},
  };
  // Added only when the file exists, since /sys may be absent or empty where the tests run.
  if (std::filesystem::is_regular_file("/sys/kernel/uevent_seqnum"))
    cases.push_back({"/sys/kernel/uevent_seqnum", "/sys"});
  Json calls = Json::array();
  for (const auto& c : cases) {
    calls.push_back(
        {{"name", "add_issue_attachment"}, {"arguments", {{"issue_id", "DEMO-1"}, {"file_path", c.path}}}});
  }
  // Calls the client directly instead of run(), which would count the expected errors as failures.
  tracker.clear_requests();
  const auto session = velmora::testing::call_tools_with_sdk(tracker, calls);
  ASSERT_EQ(session.results.size(), cases.size()) << session.stderr_text;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& r = session.results[i];
    // -32602 is the JSON-RPC invalid-params code, so each refusal arrives as a protocol error
    // rather than as a tool result.
    EXPECT_EQ(r.code, -32602) << cases[i].path << ": " << r.text;
    // The SDK puts "MCP error -32602: " before the server's message.
    EXPECT_NE(r.message.find("refusing to upload " + cases[i].path + ": it resolves to " +
                             cases[i].resolves_under + "/"),
              std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find("files under /proc, /sys and /dev are never uploaded"), std::string::npos)
        << r.message;
  }
  // No case got an upload through to the tracker.
  EXPECT_TRUE(tracker.requests("POST", "/api/issues/DEMO-1/attachments").empty());
}

}  // namespace
