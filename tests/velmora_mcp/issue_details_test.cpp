// The issue tools that read an issue in depth or move files, called through
// the server's tool table against the fake tracker.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "support/fake_tracker.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/tools/issues.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::FakeAttachment;
using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;
using velmora::testing::TempDir;
using velmora::testing::TrackerState;
using velmora_client::models::IssueLinkSummary;
using namespace velmora_mcp;
namespace issues = velmora_mcp::tools::issues;
namespace base64 = velmora::base64;

// Calls tools by name through the server's tool table, as a protocol client would. The server's
// client source is a single client aimed at the fake tracker.
struct IssueTools : ::testing::Test {
  FakeTracker tracker;
  std::shared_ptr<velmora_client::client::Client> client =
      std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token());
  // Declared after client, so client is already initialised when the server is built from it.
  server::VelmoraMcpServer srv{server::ClientSource::single(client)};
  // Filled by SetUp; create_issue's expected body names the project by this id.
  std::string project_id;

  // Seeds project P with three date fields, whose names the schedule tests use, and issues P-1 and
  // P-2. Requests are then cleared, so each test counts only its own.
  void SetUp() override {
    tracker.with_state([&](TrackerState& s) {
      project_id = s.add_project("P");
      auto& fields = s.project_by_short_name("P")->custom_fields;
      for (const char* name : {"Start date", "Due date", "Planned"}) {
        fields.push_back(TrackerState::project_field("SimpleProjectCustomField", name, "date"));
      }
      s.add_issue("P", "First");
      s.add_issue("P", "Second");
    });
    tracker.clear_requests();
  }

  // Returns either the tool's result or the protocol error; the arguments are passed by address.
  std::variant<server::ToolResult, error::McpError> call(const std::string& tool, const Json& arguments) {
    return srv.call_tool(tool, &arguments, server::RequestContext{});
  }
  // On a protocol error this records a failure and returns null, so the test goes on and fails on
  // its own expectations. On success it requires is_error to be false and parses the result text
  // as JSON.
  Json ok(const std::string& tool, const Json& arguments) {
    auto outcome = call(tool, arguments);
    if (auto* e = std::get_if<error::McpError>(&outcome)) {
      ADD_FAILURE() << tool << ": " << e->code << " " << e->message;
      return nullptr;
    }
    const auto& result = std::get<server::ToolResult>(outcome);
    EXPECT_FALSE(result.is_error) << result.text;
    return Json::parse(result.text);
  }
  // The mirror of ok: returns the protocol error. If the call succeeds, it records a failure and
  // returns a default error.
  error::McpError fails(const std::string& tool, const Json& arguments) {
    auto outcome = call(tool, arguments);
    if (auto* e = std::get_if<error::McpError>(&outcome)) return *e;
    ADD_FAILURE() << tool << " succeeded: " << std::get<server::ToolResult>(outcome).text;
    return {};
  }
  // "METHOD target" of every request the tracker received.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Raw body of each recorded request, in the order received.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) out.push_back(r.body);
    return out;
  }
};

// ---- get_issue, create_issue ----

TEST_F(IssueTools, GetIssuePutsTheSprintsIntoTheIssueAndListsFailedPartsAsWarnings) {
  // P-1 is placed in sprint S1 of board Main; get_issue must copy that sprint into the issue.
  tracker.with_state([](TrackerState& s) {
    const std::string board = s.add_board("Main");
    const std::string sprint = s.add_sprint(board, "S1", true);
    s.board(board)->sprints.front().issues.push_back("P-1");
    (void)sprint;
  });
  // Comments reads answer 500 from three queued responses. That part of get_issue fails while the
  // others succeed.
  tracker.script(
      "GET", "/api/issues/{id}/comments",
      {HttpResponse::text(500, "down"), HttpResponse::text(500, "down"), HttpResponse::text(500, "down")});
  const Json result = ok("get_issue", {{"issue_id", "P-1"}});
  std::vector<std::string> keys;
  for (const auto& [key, _] : result.items()) keys.push_back(key);
  // The failed part still keeps its key. The failure shows up only as one warning, prefixed with
  // the part's name.
  EXPECT_EQ(keys, (std::vector<std::string>{"issue", "comments", "workItems", "links", "warnings"}));
  EXPECT_EQ(result["issue"]["idReadable"], "P-1");
  ASSERT_EQ(result["issue"]["sprints"].size(), 1U);
  EXPECT_EQ(result["issue"]["sprints"][0]["name"], "S1");
  ASSERT_EQ(result["warnings"].size(), 1U);
  EXPECT_EQ(result["warnings"][0].get<std::string>().rfind("comments: ", 0), 0U) << result["warnings"];
}

TEST_F(IssueTools, GetIssueOfAMissingIssueIsAnInternalErrorWithTheHttpText) {
  const auto e = fails("get_issue", {{"issue_id", "P-99"}});
  // -32603 is JSON-RPC's internal error, which these tests get whenever the tracker refuses.
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message.rfind("HTTP 404 from ", 0), 0U) << e.message;
}

// Only the issue type is sent trimmed ("Bug"). Summary and description go out exactly as given,
// spaces included, and the assignee is set by login.
TEST_F(IssueTools, CreateIssueSendsTrimmedFieldsAndReturnsTheTrackersIssue) {
  tracker.with_state([](TrackerState& s) { s.add_user("jd", "Jane Doe"); });
  const Json result = ok("create_issue", {{"project_short_name", "P"},
                                          {"summary", " Crash "},
                                          {"description", "  "},
                                          {"issue_type", " Bug "},
                                          {"assignee", "jd"}});
  EXPECT_EQ(result["idReadable"], "P-3");
  EXPECT_EQ(result["summary"], " Crash ");
  const auto posts = tracker.requests("POST", "/api/issues");
  ASSERT_EQ(posts.size(), 1U);
  const Json body = Json::parse(posts[0].body);
  // Both sides are parsed and dumped again, so whitespace is ignored while member order, which
  // ordered_json keeps, still counts.
  EXPECT_EQ(body.dump(), Json::parse(R"({"project": {"id": ")" + project_id + R"("}, "summary": " Crash ",
      "description": "  ",
      "customFields": [{"name": "Type", "$type": "SingleEnumIssueCustomField", "value": {"name": "Bug"}},
                       {"name": "Assignee", "$type": "SingleUserIssueCustomField", "value": {"login": "jd"}}]})")
                             .dump());

  // The checks run in order. The summary is checked first, since the first case has both fields
  // blank yet reports the summary. A project name that is blank after trimming is then refused. "
  // P" is looked up as given and not found.
  for (const auto& [args, message] : std::vector<std::pair<Json, std::string>>{
           {{{"project_short_name", ""}, {"summary", "  "}}, "summary is required"},
           {{{"project_short_name", " "}, {"summary", "x"}}, "project short name is required"},
           {{{"project_short_name", " P"}, {"summary", "x"}}, "project ' P' not found"},
       }) {
    const auto e = fails("create_issue", args);
    EXPECT_EQ(e.code, -32603);
    EXPECT_EQ(e.message, message);
  }
}

// ---- get_issue_activities ----

TEST_F(IssueTools, ActivitiesAskForTheHistorysDefaultCategories) {
  tracker.with_state([](TrackerState& s) {
    s.add_activity("P-1", "CommentsCategory", 1);
    // The fake filters activities by the categories the request asks for, so this one is dropped.
    s.add_activity("P-1", "VcsChangeCategory", 2);  // not among the default categories
    s.add_activity("P-1", "CustomFieldCategory", 3);
    s.add_activity("P-1", "ProjectCategory", 4);  // a move to another project
  });
  const Json result = ok("get_issue_activities", {{"issue_id", "P-1"}});
  // Three of the four are returned, still in their stored order.
  ASSERT_EQ(result.size(), 3U) << result;
  EXPECT_EQ(result[1]["category"]["id"], "CustomFieldCategory");
  EXPECT_EQ(result[2]["category"]["id"], "ProjectCategory");
  const auto reads = tracker.requests("GET", "/api/issues/P-1/activities");
  ASSERT_EQ(reads.size(), 1U);
  EXPECT_EQ(
      reads[0].query_param("categories"),
      "IssueCreatedCategory,CustomFieldCategory,SummaryCategory,DescriptionCategory,ProjectCategory,"
      "CommentsCategory,LinksCategory,TagsCategory,SprintCategory,AttachmentsCategory,WorkItemCategory");
}

// ---- set_issue_schedule ----

struct ScheduleCase {
  // Name, tool arguments, the substring expected in each posted body in order, and the expected
  // "applied" object.
  const char* name;
  Json arguments;
  std::vector<std::string> sent;  // the posted bodies, in order, abbreviated
  const char* applied;            // JSON
};

TEST_F(IssueTools, ScheduleSetsEachGivenValueInOrderAndReportsWhatWasApplied) {
  // Dates are sent as 12:00 UTC of their day.
  const std::string start = R"("name":"Start date","$type":"DateIssueCustomField","value":1767614400000)";
  const std::string due = R"("name":"Due date","$type":"DateIssueCustomField","value":1767873600000)";
  // In "all three in order", the estimation is given first but sent last: start, due, then
  // estimation, whatever the order of the arguments. When both dates share one field, two posts go
  // to "Planned", and "applied" keeps the later due date.
  const std::vector<ScheduleCase> cases = {
      {"estimation only",
       {{"issue_id", "P-1"}, {"estimation_minutes", 90}},
       {R"("query":"Estimation 90m")"},
       R"({"Estimation": "90m"})"},
      {"zero estimation",
       {{"issue_id", "P-1"}, {"estimation_minutes", 0}},
       {R"("query":"Estimation 0m")"},
       R"({"Estimation": "0m"})"},
      {"start only",
       {{"issue_id", "P-1"}, {"start_date", "2026-01-05"}},
       {start},
       R"({"Start date": "2026-01-05"})"},
      {"all three in order",
       {{"issue_id", "P-1"},
        {"estimation_minutes", 30},
        {"due_date", "2026-01-08"},
        {"start_date", "2026-01-05"}},
       {start, due, R"("query":"Estimation 30m")"},
       R"({"Start date": "2026-01-05", "Due date": "2026-01-08", "Estimation": "30m"})"},
      {"one field for both dates",
       {{"issue_id", "P-1"},
        {"start_date", "2026-01-05"},
        {"due_date", "2026-01-08"},
        {"start_date_field", "Planned"},
        {"due_date_field", "Planned"}},
       {R"("name":"Planned","$type":"DateIssueCustomField","value":1767614400000)",
        R"("name":"Planned","$type":"DateIssueCustomField","value":1767873600000)"},
       R"({"Planned": "2026-01-08"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.clear_requests();
    const Json result = ok("set_issue_schedule", c.arguments);
    EXPECT_EQ(result.dump(),
              (Json{{"ok", true}, {"issue_id", "P-1"}, {"applied", Json::parse(c.applied)}}.dump()));
    // Each recorded body only has to contain its expected substring, in the same position.
    const auto got = bodies();
    ASSERT_EQ(got.size(), c.sent.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NE(got[i].find(c.sent[i]), std::string::npos) << got[i];
  }
}

TEST_F(IssueTools, ScheduleRefusalsAndAFailingStepStopTheCall) {
  auto e = fails("set_issue_schedule", {{"issue_id", "P-1"}, {"start_date_field", "Planned"}});
  // -32602 is JSON-RPC's invalid params. A field name alone, with no value to set, is refused
  // before anything is sent.
  EXPECT_EQ(e.code, -32602);
  EXPECT_EQ(e.message, "provide at least one of start_date, due_date, or estimation_minutes");
  EXPECT_TRUE(sent().empty());

  // The start date is set, the bad due date ends the call, the estimation is
  // never sent.
  e = fails("set_issue_schedule", {{"issue_id", "P-1"},
                                   {"start_date", "2026-01-05"},
                                   {"due_date", "08.01.2026"},
                                   {"estimation_minutes", 5}});
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message, "expected YYYY-MM-DD, got `08.01.2026`");
  // Only the start date's POST went out before the bad due date ended the call.
  EXPECT_EQ(sent().size(), 1U);

  tracker.clear_requests();
  // A leading space makes the date invalid, and it is refused before any request.
  e = fails("set_issue_schedule", {{"issue_id", "P-1"}, {"start_date", " 2026-01-05"}});
  EXPECT_EQ(e.code, -32603);
  EXPECT_TRUE(sent().empty());

  // A field name given empty is used as such (and refused by the tracker).
  e = fails("set_issue_schedule", {{"issue_id", "P-1"}, {"due_date", "2026-01-08"}, {"due_date_field", ""}});
  EXPECT_EQ(e.code, -32603);
  ASSERT_FALSE(bodies().empty());
  // The first posted body names the custom field with the empty string.
  EXPECT_NE(bodies()[0].find(R"("name":"")"), std::string::npos) << bodies()[0];
}

// ---- get_issue_timeline ----

TEST_F(IssueTools, TimelineSelectorIsCheckedBeforeAnythingIsSent) {
  // A query that is present counts toward "not both" even when empty. For "non-empty", a query of
  // spaces alone counts as missing.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "provide a non-empty query or issue_ids"},
      {{{"query", "   "}}, "provide a non-empty query or issue_ids"},
      {{{"issue_ids", Json::array()}}, "provide a non-empty query or issue_ids"},
      {{{"query", "x"}, {"issue_ids", Json::array()}}, "provide either query or issue_ids, not both"},
      {{{"query", ""}, {"issue_ids", {"P-1"}}}, "provide either query or issue_ids, not both"},
  };
  for (const auto& [arguments, message] : cases) {
    const auto e = fails("get_issue_timeline", arguments);
    EXPECT_EQ(e.code, -32602) << arguments;
    EXPECT_EQ(e.message, message) << arguments;
  }
  // None of the five refusals sent a request.
  EXPECT_TRUE(sent().empty());
}

TEST_F(IssueTools, TimelineReadsTheNamedFieldsAndVerbs) {
  tracker.with_state([](TrackerState& s) {
    for (auto& issue : s.issues) {
      // Every issue gets a Begin date and an Effort period of 120 minutes.
      issue.custom_fields.push_back(
          {{"name", "Begin"}, {"$type", "DateIssueCustomField"}, {"value", 1767571200000}});  // 2026-01-05
      issue.custom_fields.push_back(
          {{"name", "Effort"}, {"$type", "PeriodIssueCustomField"}, {"value", {{"minutes", 120}}}});
    }
    const std::string needs = s.add_link_type("Needs", "needs", "is needed by");
    s.links.push_back({needs, "P-1", "P-2"});
    // A link whose type the tracker answers as null counts for nothing.
    const std::string hidden = s.add_link_type("Hidden", "needs", "is needed by");
    s.null_link_types.push_back(hidden);
    s.links.push_back({hidden, "P-1", "P-2"});
  });
  // Defaults: none of these fields or verbs exist on the issues.
  Json result = ok("get_issue_timeline", {{"issue_ids", {"P-1"}}});
  // With default field names and verbs nothing matches, so an entry holds only id, summary and
  // empty dependencies and children.
  EXPECT_EQ(result.dump(), R"({"entries":[{"id":"P-1","summary":"First","dependencies":[],"children":[]}]})");

  tracker.clear_requests();
  result = ok("get_issue_timeline", {{"query", "project: P"},
                                     {"start_date_field", "Begin"},
                                     {"estimation_field", "Effort"},
                                     {"dependency_link", "needs"},
                                     {"minutes_per_day", 60}});
  ASSERT_EQ(result["entries"].size(), 2U);
  const Json& first = result["entries"][0];
  EXPECT_EQ(first["start_date"], "2026-01-05");
  EXPECT_EQ(first["estimation_minutes"], 120);
  EXPECT_EQ(first["end_date"], "2026-01-07") << first;  // two working days of 60 minutes
  // Only the visible "needs" link counts, so P-2 appears once; the Hidden link, whose type is
  // answered as null, adds nothing.
  EXPECT_EQ(first["dependencies"], Json({"P-2"}));
  EXPECT_EQ(result["entries"][1]["id"], "P-2");
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 3U);
  // The query form pages its search by 100 from 0, even when only two issues match.
  EXPECT_EQ(requests[0].rfind("GET /api/issues?fields=idReadable&query=project%3A%20P&$top=100&$skip=0", 0),
            0U)
      << requests[0];

  // One unknown id among issue_ids fails the whole call with the tracker's 404 text.
  const auto e = fails("get_issue_timeline", {{"issue_ids", {"P-1", "P-404"}}});
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message.rfind("HTTP 404 from ", 0), 0U) << e.message;
}

// ---- linked-issue counts ----

TEST(LinkedIssueCounts, FoldsSlotsByVerbElseTypeNameInByteOrder) {
  // Builds an OUTWARD slot of the given type and optional verb, with `targets` copies of "X-1" as
  // its issues.
  auto slot = [](std::string type, std::optional<std::string> verb, std::size_t targets) {
    return IssueLinkSummary{std::move(type), "OUTWARD", std::move(verb),
                            std::vector<std::string>(targets, "X-1")};
  };
  struct Case {
    const char* name;
    std::vector<IssueLinkSummary> slots;
    const char* expected;
  };
  // The key is the verb, or the type name when the verb is absent or empty. Counts are summed per
  // key, even across a verb and a type name that are equal. Keys sort by byte: " " (0x20) before
  // "Zeta" before "sub" before "subtask of". Slots without issues add no key.
  const std::vector<Case> cases = {
      {"no links", {}, "{}"},
      {"verb absent or empty: the type name",
       {slot("Relates", std::nullopt, 1), slot("Duplicate", "", 2)},
       R"({"Duplicate":2,"Relates":1})"},
      {"one verb on two slots is summed",
       {slot("Depend", "depends on", 3), slot("Needs", "depends on", 2)},
       R"({"depends on":5})"},
      {"a verb equal to another slot's type name",
       {slot("Relates", std::nullopt, 1), slot("X", "Relates", 1)},
       R"({"Relates":2})"},
      {"byte order: upper case first, prefixes first",
       {slot("a", "subtask of", 1), slot("b", "Zeta", 1), slot("c", "sub", 1), slot("d", " ", 1)},
       R"({" ":1,"Zeta":1,"sub":1,"subtask of":1})"},
      {"slots without issues add no key", {slot("Relates", "relates to", 0)}, "{}"},
  };
  for (const auto& c : cases) {
    // The converted result's dump shows both the keys and their order.
    EXPECT_EQ(Json(issues::build_linked_issue_counts(c.slots)).dump(), c.expected) << c.name;
  }
}

// P-1 has two outward "depends on" links, one "is required for" (from P-3) and one "relates to"
// (from P-2). The undirected type's verb is the same in both directions.
TEST_F(IssueTools, LinkedIssueCountsReadTheSourceIssuesSlots) {
  tracker.with_state([](TrackerState& s) {
    const std::string depend = s.add_link_type("Depend", "depends on", "is required for");
    const std::string relates = s.add_link_type("Relates", "relates to", "relates to", false);
    s.add_issue("P", "Third");
    s.links.push_back({depend, "P-1", "P-2"});
    s.links.push_back({depend, "P-1", "P-3"});
    s.links.push_back({depend, "P-3", "P-1"});
    s.links.push_back({relates, "P-2", "P-1"});
  });
  EXPECT_EQ(Json(issues::linked_issue_counts(*client, "P-1")).dump(),
            R"({"depends on":2,"is required for":1,"relates to":1})");
  // An issue the tracker does not know gives no counts rather than an error.
  EXPECT_EQ(Json(issues::linked_issue_counts(*client, "P-9")).dump(), "{}");
}

// The slots are read to be counted: of the call's totals the counts stay,
// each name with its number, and the slots' answer no more.
TEST_F(IssueTools, LinkedIssueCountsKeepOnlyTheCountsInTheCallsTotals) {
  tracker.with_state([](TrackerState& s) {
    const std::string depend = s.add_link_type("Depend", "depends on", "is required for");
    for (int i = 0; i < 20; ++i) s.links.push_back({depend, "P-1", s.add_issue("P", "Linked")});
  });
  // The constructed clip is the one current() returns; the test reads its `received` after the
  // call.
  const velmora_client::client::ClippedAnswers clipped(1 << 20, 1 << 20, 1 << 20, 1 << 16, 1 << 16, 0);
  const velmora_client::http::AnswerClip& clip = *velmora_client::client::ClippedAnswers::current();
  const auto counts = issues::linked_issue_counts(*client, "P-1");
  EXPECT_EQ(Json(counts).dump(), R"({"depends on":20})");
  // `received` grows by the key's length plus at most eight bytes for its number. The size of the
  // slots' answer is not counted, whatever the 20 links add to it.
  EXPECT_GE(clip.received, std::string_view("depends on").size());
  EXPECT_LE(clip.received, std::string_view("depends on").size() + sizeof(std::uint64_t));
}

// ---- add_issue_attachment ----

TEST(UploadSource, RefusesAmbiguousOrBrokenInput) {
  using S = std::optional<std::string>;
  struct Case {
    S file_path, content, filename;
    std::string message;
  };
  // Checks run in order: both sources, neither source, missing filename, invalid filename, then
  // Base64. The decoder is strict. It refuses whitespace, requires padding and a length that is a
  // multiple of four, and refuses a last symbol with leftover bits ("QR=="). It also refuses "="
  // anywhere but the end, and the URL-safe "-" and "_". The symbol numbers are byte values: 10
  // newline, 32 space, 45 "-", 61 "=".
  const std::vector<Case> cases = {
      {"/tmp/a", "QQ==", "a.txt", "provide either file_path or content, not both"},
      {std::nullopt, std::nullopt, "a.txt", "provide a file_path or base64 content to upload"},
      {std::nullopt, "QQ==", std::nullopt, "filename is required when uploading base64 content"},
      {std::nullopt, "QQ==", "", "filename is not a valid file name"},
      {std::nullopt, "QQ==", ".", "filename is not a valid file name"},
      {std::nullopt, "QQ==", "..", "filename is not a valid file name"},
      {std::nullopt, "QQ==", "dir/..", "filename is not a valid file name"},
      {std::nullopt, "QQ==", "/", "filename is not a valid file name"},
      {std::nullopt, "QQ==", std::string("a\0b", 3), "filename is not a valid file name"},
      {std::nullopt, "QUJD\nREVG", "a", "content is not valid base64: Invalid symbol 10, offset 4."},
      {std::nullopt, "QUJDREVG\n", "a", "content is not valid base64: Invalid symbol 10, offset 8."},
      {std::nullopt, " QQ==", "a", "content is not valid base64: Invalid symbol 32, offset 0."},
      {std::nullopt, "QUJDRA", "a", "content is not valid base64: Invalid padding"},
      {std::nullopt, "QUJDREU", "a", "content is not valid base64: Invalid padding"},
      {std::nullopt, "QUJDR", "a", "content is not valid base64: Invalid input length: 5"},
      {std::nullopt, "QR==", "a", "content is not valid base64: Invalid last symbol 82, offset 1."},
      {std::nullopt, "Q===", "a", "content is not valid base64: Invalid symbol 61, offset 1."},
      {std::nullopt, "QQ==QQ==", "a", "content is not valid base64: Invalid symbol 61, offset 2."},
      {std::nullopt, "QQ=A", "a", "content is not valid base64: Invalid symbol 61, offset 2."},
      {std::nullopt, "Q-_A", "a", "content is not valid base64: Invalid symbol 45, offset 1."},
  };
  for (const auto& c : cases) {
    try {
      issues::resolve_upload_source(c.file_path, c.content, c.filename);
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const error::ToolError& e) {
      // Each refusal is a ToolError carrying JSON-RPC's invalid params code.
      EXPECT_EQ(e.error().code, -32602);
      EXPECT_EQ(e.error().message, c.message);
    }
  }
}

TEST(UploadSource, KeepsOnlyTheLastComponentOfTheFileName) {
  // Both "/" and "\" separate components. Trailing separators and "." components are dropped, so
  // "./a/./b.txt/." keeps "b.txt".
  for (const auto& [filename, stored] :
       std::vector<std::pair<std::string, std::string>>{{"sub/dir/report.pdf", "report.pdf"},
                                                        {"notes/", "notes"},
                                                        {"..\\x.txt", "x.txt"},
                                                        {"./a/./b.txt/.", "b.txt"},
                                                        {"C:\\Users\\me\\shot.png", "shot.png"}}) {
    const auto source = issues::resolve_upload_source(std::nullopt, "aGk=", filename);
    const auto& content = std::get<issues::UploadContent>(source);
    EXPECT_EQ(content.file_name, stored) << filename;
    EXPECT_EQ(content.bytes, "hi");
  }
  // A path wins; a filename beside it is ignored.
  const auto path = issues::resolve_upload_source("dir/a.log", std::nullopt, "other.txt");
  EXPECT_EQ(std::get<issues::UploadPath>(path).path, "dir/a.log");
}

// What the call answers for each kind of broken Base64: the strict
// decoder's text, as a JSON-RPC error of the tool's own checks, in the
// order of those checks (the choice of source and the file name first),
// and nothing is sent. A stray character is refused as the arguments are
// read, yet named only in its turn and as the decoder names it.
TEST_F(IssueTools, ContentThatIsNotBase64IsRefusedWithTheDecodersTextInItsTurn) {
  struct Case {
    Json arguments;
    std::optional<std::string> message;
  };
  // Builds the arguments for P-1. The filename defaults to "a.txt" and file_path is added only
  // when given.
  const auto with = [](std::string content, std::optional<std::string> filename = "a.txt",
                       std::optional<std::string> file_path = std::nullopt) {
    Json arguments{{"issue_id", "P-1"}, {"content", std::move(content)}};
    if (filename) arguments["filename"] = *filename;
    if (file_path) arguments["file_path"] = *file_path;
    return arguments;
  };
  // "\r\n" fails at its carriage return (13) at offset 8. The emoji fails on its first UTF-8 byte,
  // 240. The choice of source and the filename are reported before any Base64 fault, even a bad
  // length. The last case decodes to "hello" and succeeds.
  const std::vector<Case> cases = {
      {with("aGVs\nbG8="), "content is not valid base64: Invalid symbol 10, offset 4."},
      {with("aGVsbG8=\n"), "content is not valid base64: Invalid symbol 10, offset 8."},
      {with("aGVsbG8=\r\n"), "content is not valid base64: Invalid symbol 13, offset 8."},
      {with("aGk=\naGk=\n"), "content is not valid base64: Invalid symbol 10, offset 4."},
      {with("aG k="), "content is not valid base64: Invalid symbol 32, offset 2."},
      {with("\U0001F600aGk="), "content is not valid base64: Invalid symbol 240, offset 0."},
      {with("QUJD\nREV\n"), "content is not valid base64: Invalid symbol 10, offset 4."},
      {with("QUFB\nQUFB\nQUFB\nQUFB\nQUFB\n"), "content is not valid base64: Invalid symbol 10, offset 4."},
      {with("QU!BQUFB\n"), "content is not valid base64: Invalid symbol 33, offset 2."},
      {with("QQ==QQ=="), "content is not valid base64: Invalid symbol 61, offset 2."},
      {with("Q=\nA"), "content is not valid base64: Invalid symbol 61, offset 1."},
      {with("QUJDR"), "content is not valid base64: Invalid input length: 5"},
      {with("QR=="), "content is not valid base64: Invalid last symbol 82, offset 1."},
      {with("QUJDRA"), "content is not valid base64: Invalid padding"},
      {with("aGVs\nbG8=", "a.txt", "/tmp/a"), "provide either file_path or content, not both"},
      {with("QUJDR", "a.txt", "/tmp/a"), "provide either file_path or content, not both"},
      {with("aGVs\nbG8=", std::nullopt), "filename is required when uploading base64 content"},
      {with("aGVs\nbG8=", "dir/.."), "filename is not a valid file name"},
      {with("aGVsbG8="), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    tracker.clear_requests();
    if (!c.message) {
      const Json result = ok("add_issue_attachment", c.arguments);
      // One attachment is returned, and its size is the decoded length of 5 bytes.
      ASSERT_EQ(result.size(), 1U);
      EXPECT_EQ(result[0]["name"], "a.txt");
      EXPECT_EQ(result[0]["size"], 5);
      continue;
    }
    const auto e = fails("add_issue_attachment", c.arguments);
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, *c.message);
    // No refusal of any kind reaches the tracker.
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(IssueTools, ContentUploadsAreCappedAtTwentyFiveMebibytes) {
  // Exactly kMaxUploadBytes, which the messages show as 26214400, is accepted.
  const std::string at_limit(issues::kMaxUploadBytes, 'x');
  const Json result =
      ok("add_issue_attachment",
         {{"issue_id", "P-1"}, {"content", base64::encode(at_limit)}, {"filename", "big.bin"}});
  ASSERT_EQ(result.size(), 1U);
  EXPECT_EQ(result[0]["size"], 26214400);
  EXPECT_EQ(result[0]["name"], "big.bin");
  // The stored bytes equal the decoded content, compared whole.
  tracker.with_state([&](TrackerState& s) { EXPECT_TRUE(s.attachments.at(0).bytes == at_limit); });

  tracker.clear_requests();
  // One byte over the limit is refused before sending, with both numbers in the message.
  const auto e =
      fails("add_issue_attachment",
            {{"issue_id", "P-1"}, {"content", base64::encode(at_limit + "x")}, {"filename", "big.bin"}});
  EXPECT_EQ(e.code, -32602);
  EXPECT_EQ(e.message, "attachment is 26214401 bytes, which exceeds the 26214400-byte limit");
  EXPECT_TRUE(sent().empty());
}

TEST_F(IssueTools, ContentUploadSendsTheBytesUnderTheStoredNameWithoutATemporaryFile) {
  // A private temporary directory: the shared one changes under parallel tests.
  velmora::testing::TempDir tmp;
  velmora::testing::ScopedEnv env;
  // TMPDIR points at this test's own directory, so the is_empty check at the end sees only files
  // these calls could have left.
  env.set("TMPDIR", tmp.path().string());
  Json result =
      ok("add_issue_attachment", {{"issue_id", "P-1"}, {"content", "aGVsbG8="}, {"filename", "a/b/log.txt"}});
  ASSERT_EQ(result.size(), 1U);
  std::vector<std::string> keys;
  for (const auto& [key, _] : result[0].items()) keys.push_back(key);
  // Key order of an uploaded attachment as returned.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "url", "size", "mimeType", "created", "author"}));
  // Only the last component of "a/b/log.txt" is stored.
  EXPECT_EQ(result[0]["name"], "log.txt");
  tracker.with_state([](TrackerState& s) {
    ASSERT_EQ(s.attachments.size(), 1U);
    EXPECT_EQ(s.attachments[0].bytes, "hello");
  });
  // Empty content is valid Base64 and uploads zero bytes.
  result = ok("add_issue_attachment", {{"issue_id", "P-1"}, {"content", ""}, {"filename", "empty.txt"}});
  EXPECT_EQ(result[0]["size"], 0);

  // The next upload is answered with a 404 carrying the tracker's error text.
  tracker.script("POST", "/api/issues/{issue}/attachments",
                 {velmora::testing::tracker_error(404, "Not Found", "Entity with id P-404 not found")});
  const auto e =
      fails("add_issue_attachment", {{"issue_id", "P-404"}, {"content", "aGk="}, {"filename", "x.txt"}});
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message.rfind("HTTP 404 from ", 0), 0U) << e.message;
  // Even after the failed upload, the directory holds nothing.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(IssueTools, PathUploadsReadTheFileUnderItsOwnName) {
  TempDir dir;
  const auto file = dir / "trace.log";
  velmora::testing::write_file(file, "line 1\n");
  // Beside file_path, the filename is ignored, and the file's own name is stored.
  Json result =
      ok("add_issue_attachment", {{"issue_id", "P-1"}, {"file_path", file.string()}, {"filename", "x.bin"}});
  EXPECT_EQ(result[0]["name"], "trace.log");
  EXPECT_EQ(result[0]["size"], 7);

  // Just over the limit: refused from the file's size, nothing sent.
  const auto big = dir / "big.bin";
  velmora::testing::write_file(big, "");
  // The file's size is set to one byte over the limit without writing its content; the refusal
  // comes from that size alone.
  std::filesystem::resize_file(big, issues::kMaxUploadBytes + 1);
  tracker.clear_requests();
  auto e = fails("add_issue_attachment", {{"issue_id", "P-1"}, {"file_path", big.string()}});
  EXPECT_EQ(e.code, -32602);
  EXPECT_EQ(e.message, big.string() + " is 26214401 bytes, which exceeds the 26214400-byte limit");

  e = fails("add_issue_attachment", {{"issue_id", "P-1"}, {"file_path", (dir / "none").string()}});
  // A missing file is invalid params, with the operating system's error text.
  EXPECT_EQ(e.code, -32602);
  EXPECT_EQ(e.message, "cannot read " + (dir / "none").string() + ": No such file or directory");

  e = fails("add_issue_attachment", {{"issue_id", "P-1"}, {"file_path", dir.path().string()}});
  // A directory is refused with the internal error code, not invalid params.
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message, "read " + dir.path().string() + ": not a regular file");
  // Requests were cleared before these three refusals, and none of them sent anything.
  EXPECT_TRUE(sent().empty());
}

TEST_F(IssueTools, PathUploadsAreRefusedWhereLocalFilesAreOffLimits) {
  TempDir dir;
  velmora::testing::write_file(dir / "secret.txt", "s");
  // Built directly with false as its second member; under this context a file_path is refused
  // while content is still accepted.
  tools::ToolContext ctx{client, false, nullptr};
  try {
    issues::add_issue_attachment(ctx, {"P-1", (dir / "secret.txt").string(), std::nullopt, std::nullopt});
    ADD_FAILURE() << "uploaded a server file";
  } catch (const error::ToolError& e) {
    EXPECT_EQ(e.error().code, -32602);
    EXPECT_NE(e.error().message.find("file_path"), std::string::npos) << e.error().message;
  }
  // Content still works there.
  const std::string text = issues::add_issue_attachment(ctx, {"P-1", std::nullopt, "cw==", "s.txt"});
  EXPECT_EQ(Json::parse(text)[0]["name"], "s.txt");
  // Only the content upload reached the tracker; the path was refused before any request.
  EXPECT_EQ(tracker.requests().size(), 1U);
}

// ---- list_issue_attachments, get_issue_attachment ----

struct AttachmentFiles : IssueTools {
  void SetUp() override {
    IssueTools::SetUp();
    // P-1 gets a five-byte PNG-typed file and an empty text file; P-2 gets one file, so listings
    // and downloads can be checked per issue.
    tracker.with_state([](TrackerState& s) {
      s.attachments.push_back(
          FakeAttachment{"P-1", "72-1", "a.png", "image/png", std::string("\x89PNG\0", 5), 7});
      s.attachments.push_back(FakeAttachment{"P-1", "72-2", "empty.txt", "text/plain", "", 8});
      s.attachments.push_back(FakeAttachment{"P-2", "72-3", "other.txt", "text/plain", "o", 9});
    });
  }
};

// Only P-1's two attachments are listed, with relative URLs that carry the fake's sign parameter.
TEST_F(AttachmentFiles, ListsTheIssuesAttachmentsWithRelativeUrls) {
  const Json result = ok("list_issue_attachments", {{"issue_id", "P-1"}});
  ASSERT_EQ(result.size(), 2U);
  EXPECT_EQ(result[0].dump(), R"({"id":"72-1","name":"a.png","url":"/api/files/attachments/72-1?sign=fake",)"
                              R"("size":5,"mimeType":"image/png","created":7,)"
                              R"("author":{"login":"fake.user","fullName":"Fake User"}})");
  // An issue without attachments lists an empty array, not an error.
  EXPECT_EQ(ok("list_issue_attachments", {{"issue_id", "P-9"}}), Json::array());
}

TEST_F(AttachmentFiles, DownloadsOneAttachmentAsBase64) {
  Json result = ok("get_issue_attachment", {{"issue_id", "P-1"}, {"attachment_id", "72-1"}});
  EXPECT_EQ(result.dump(), R"({"id":"72-1","name":"a.png","url":"/api/files/attachments/72-1?sign=fake",)"
                           R"("size":5,"mimeType":"image/png","content_base64":"iVBORwA="})");
  // The bytes are fetched from the listed relative URL, on the tracker's base.
  EXPECT_EQ(sent().back(), "GET /api/files/attachments/72-1?sign=fake");
  result = ok("get_issue_attachment", {{"issue_id", "P-1"}, {"attachment_id", "72-2"}});
  // An empty file gives an empty Base64 string.
  EXPECT_EQ(result["content_base64"], "");
}

TEST_F(AttachmentFiles, DownloadsAreBoundedByTheListedSizeAndByTheBytesThatArrive) {
  // kMaxDownloadBytes, which the messages show as 26214400, is the largest size still returned.
  const std::string at_limit(issues::kMaxDownloadBytes, 'z');
  tracker.with_state([&](TrackerState& s) {
    s.attachments.push_back(FakeAttachment{"P-1", "72-4", "at.bin", "", at_limit, 10});
    s.attachments.push_back(FakeAttachment{"P-1", "72-5", "past.bin", "", at_limit + "z", 11});
  });
  tracker.clear_requests();
  const Json result = ok("get_issue_attachment", {{"issue_id", "P-1"}, {"attachment_id", "72-4"}});
  // A file exactly at the limit comes back whole and decodes to the same bytes.
  EXPECT_TRUE(base64::decode(result["content_base64"].get<std::string>()) == at_limit);

  // Listed past the bound: refused from the listing, the file never asked for.
  auto e = fails("get_issue_attachment", {{"issue_id", "P-1"}, {"attachment_id", "72-5"}});
  EXPECT_EQ(e.code, -32602);
  EXPECT_EQ(
      e.message,
      "attachment 72-5 is 26214401 bytes, which exceeds the 26214400-byte limit of a download; it was not "
      "fetched");
  // The listed size alone decides the refusal; no GET is made for the file.
  EXPECT_TRUE(tracker.requests("GET", "/api/files/attachments/72-5").empty());

  // Listed small but larger when fetched: stopped at the bound, not tried again.
  tracker.script("GET", "/api/files/attachments/{id}",
                 {HttpResponse::bytes(200, at_limit + "z", "application/octet-stream")});
  e = fails("get_issue_attachment", {{"issue_id", "P-1"}, {"attachment_id", "72-1"}});
  EXPECT_EQ(e.code, -32603);
  EXPECT_NE(e.message.find("the answer exceeds the 26214400-byte limit; the transfer was stopped there"),
            std::string::npos)
      << e.message;
  // One GET only: the stopped transfer is not retried.
  EXPECT_EQ(tracker.requests("GET", "/api/files/attachments/72-1").size(), 1U);
}

TEST_F(AttachmentFiles, UnknownIdsAndHtmlPagesAreRefused) {
  // "72-3" belongs to P-2, "72-1 " keeps its trailing space, and "72-X" does not exist; each is
  // refused by matching against P-1's listing.
  for (const char* id : {"72-3", "72-1 ", "72-X"}) {
    const auto e = fails("get_issue_attachment", {{"issue_id", "P-1"}, {"attachment_id", id}});
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, fmt::format("no attachment with id {} on issue P-1", id));
  }
  // With this flag the fake serves an HTML page instead of the file bytes.
  tracker.with_state([](TrackerState& s) { s.attachments_serve_html = true; });
  const auto e = fails("get_issue_attachment", {{"issue_id", "P-1"}, {"attachment_id", "72-1"}});
  EXPECT_EQ(e.code, -32603);
  // The message names the full URL and the Content-Type that was received.
  EXPECT_EQ(e.message,
            "attachment download from " + tracker.base_url() +
                "/api/files/attachments/72-1?sign=fake returned an HTML page (Content-Type: "
                "text/html;charset=UTF-8) instead of file bytes; the YouTrack web UI was served rather "
                "than the file endpoint");
}

}  // namespace
