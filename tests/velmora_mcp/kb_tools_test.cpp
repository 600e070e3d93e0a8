// The article, comment, work item, project, user and agile tools called
// through the server's tool frame against the fake tracker: what each call
// sends, what it answers, and how its checks fail.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/memory_account.hpp"
#include "support/fake_tracker.hpp"
#include "support/joined.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/server.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;
using velmora::testing::TrackerState;
using velmora_mcp::error::McpError;
using velmora_mcp::server::ClientSource;
using velmora_mcp::server::RequestContext;
using velmora_mcp::server::ToolResult;
using velmora_mcp::server::VelmoraMcpServer;

// Fixture that gives each test a fresh fake tracker and a server whose single client points at it.
// The tracker is declared first, so it is built before the server's initializer reads its base URL
// and token. Swapping the two members would read a tracker that is not yet constructed.
struct KbTools : ::testing::Test {
  FakeTracker tracker;
  VelmoraMcpServer server{ClientSource::single(
      std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token()))};

  // The call's outcome: the result text, or "error <code>: <message>", or
  // "error result: <text>" for arguments that did not read.
  std::string call(const std::string& tool, const std::string& arguments) {
    // The arguments are parsed before the server sees them. Malformed JSON in a test throws here,
    // rather than becoming a tool outcome.
    const Json args = Json::parse(arguments);
    // A default RequestContext carries no changes record. The outcome is a variant: an McpError
    // for protocol-level errors, or a ToolResult.
    auto outcome = server.call_tool(tool, &args, RequestContext{});
    // The checks the tools make themselves surface here. The tests expect code -32603 for them.
    if (auto* err = std::get_if<McpError>(&outcome))
      return fmt::format("error {}: {}", err->code, err->message);
    const auto& result = std::get<ToolResult>(outcome);
    // Arguments that fail to read come back as an error result, not an McpError. The tests match
    // these by the "error result: failed to deserialize parameters: " prefix.
    return result.is_error ? "error result: " + result.text : result.text;
  }
  // Lists each recorded request as "METHOD target", in the order sent. An empty method keeps every
  // request; "POST" keeps only the posts.
  std::vector<std::string> targets(const std::string& method = "") const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) {
      if (method.empty() || r.method == method) out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  // back() needs at least one recorded request, so call this only after a request has been sent.
  Json last_body() const { return Json::parse(tracker.requests().back().body); }
};

// Minutes are checked before the description, so minutes 0 with an empty description reports
// minutes. Values that are negative, fractional, strings or 4294967296 fail while the arguments
// are read. 4294967295 (2^32-1) still reads and is sent. A description of one space passes,
// because only the empty string counts as missing.
TEST_F(KbTools, AddWorkItemChecksMinutesThenDescriptionBeforeSending) {
  tracker.with_state([](TrackerState& s) { s.add_issue("P", "First"); });
  struct Case {
    std::string arguments;
    // Compared as a prefix, because the deserialize errors end with text that varies by case.
    std::string outcome;       // prefix of the outcome
    std::string presentation;  // sent duration, empty when nothing may be sent
  };
  const std::vector<Case> cases = {
      {R"({"issue_id":"P-1","minutes":0,"description":"x"})", "error -32603: minutes must be positive", ""},
      {R"({"issue_id":"P-1","minutes":0,"description":""})", "error -32603: minutes must be positive", ""},
      {R"({"issue_id":"P-1","minutes":5,"description":""})", "error -32603: description is required", ""},
      {R"({"issue_id":"P-1","minutes":-5,"description":"x"})",
       "error result: failed to deserialize parameters: ", ""},
      {R"({"issue_id":"P-1","minutes":2.5,"description":"x"})",
       "error result: failed to deserialize parameters: ", ""},
      {R"({"issue_id":"P-1","minutes":"30","description":"x"})",
       "error result: failed to deserialize parameters: ", ""},
      {R"({"issue_id":"P-1","minutes":4294967296,"description":"x"})",
       "error result: failed to deserialize parameters: ", ""},
      {R"({"issue_id":"P-1","minutes":90,"description":" "})",
       "{\n  \"ok\": true,\n  \"issue_id\": \"P-1\",\n  \"minutes\": 90\n}", "90m"},
      {R"({"issue_id":"P-1","minutes":4294967295,"description":"long"})", "{\n  \"ok\": true", "4294967295m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Cleared per case, so the request checks below see only this case's traffic.
    tracker.clear_requests();
    const std::string outcome = call("add_work_item", c.arguments);
    // substr of the outcome's first c.outcome.size() characters makes this a starts-with test. A
    // shorter outcome simply fails to match.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    if (c.presentation.empty()) {
      // Every rejected case, whether by a tool check or by argument reading, must leave the
      // tracker untouched.
      EXPECT_TRUE(tracker.requests().empty());
      continue;
    }
    ASSERT_EQ(tracker.requests().size(), 1u);
    EXPECT_EQ(targets()[0],
              "POST /api/issues/P-1/timeTracking/workItems?fields=date,duration(minutes),author(login),text");
    // Built with the ordered Json type, so the dump comparison also checks key order: duration
    // before text.
    Json expected = Json::object();
    expected["duration"] = {{"presentation", c.presentation}};
    // The description is copied from the arguments as given. For example, " " goes out as " ",
    // untrimmed.
    expected["text"] = Json::parse(c.arguments)["description"];
    EXPECT_EQ(last_body().dump(), expected.dump());
  }
}

// top defaults to 100 when absent or null, and 0 and 500 pass through unchanged. query is appended
// only when it is not empty, so a single space is sent as %20. The target is percent-encoded, so
// "jane doe/x" becomes jane%20doe%2Fx.
TEST_F(KbTools, ListUsersAsksForTopAndAddsOnlyANonEmptyQuery) {
  tracker.with_state([](TrackerState& s) {
    s.add_user("jdoe", "Jane Doe", "jane@example.com");
    s.add_user("rroe", "Rick Roe");
  });
  const std::string base = "GET /api/users?fields=id,login,fullName,email,banned&$top=";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", base + "100"},
      {R"({"query":null,"top":null})", base + "100"},
      {R"({"query":""})", base + "100"},
      {R"({"query":" "})", base + "100&query=%20"},
      {R"({"query":"jane doe/x","top":5})", base + "5&query=jane%20doe%2Fx"},
      {R"({"top":0})", base + "0"},
      {R"({"top":500})", base + "500"},
  };
  for (const auto& [arguments, target] : cases) {
    SCOPED_TRACE(arguments);
    tracker.clear_requests();
    const std::string outcome = call("list_users", arguments);
    // rfind with position 0 is a starts-with test; npos means the outcome does not begin with
    // "error".
    ASSERT_EQ(outcome.rfind("error", 0), std::string::npos) << outcome;
    EXPECT_EQ(targets(), std::vector<std::string>{target});
  }
  tracker.clear_requests();
  // The uppercase query still yields exactly Jane's user, with its fields in the order the fields
  // list names them.
  const Json found = Json::parse(call("list_users", R"({"query":"JANE"})"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dump(),
            R"({"id":"1-1","login":"jdoe","fullName":"Jane Doe","email":"jane@example.com","banned":false})");
  // A negative, fractional or beyond-32-bit top, or a query that is not a string, fails as an
  // argument read, and no request goes out.
  for (const char* bad : {R"({"top":-1})", R"({"top":1.5})", R"({"top":4294967296})", R"({"query":7})"}) {
    tracker.clear_requests();
    EXPECT_EQ(call("list_users", bad).rfind("error result: failed to deserialize parameters: ", 0), 0u)
        << bad;
    EXPECT_TRUE(tracker.requests().empty()) << bad;
  }
}

// The project name is checked before the summary, so two blanks report the project.
// Whitespace-only counts as missing for both. The lookup is exact: "doc" and "DOC " are not found,
// and the error quotes the name as the client gave it.
TEST_F(KbTools, CreateArticleChecksProjectThenSummaryThenLooksTheProjectUp) {
  tracker.with_state([](TrackerState& s) { s.add_project("DOC", "Docs"); });
  struct Case {
    std::string arguments;
    std::string error;
    bool reads_projects;
  };
  const std::vector<Case> cases = {
      {R"({"project_short_name":"  ","summary":"S"})", "error -32603: project short name is required", false},
      {R"({"project_short_name":"DOC","summary":" \t"})", "error -32603: article summary is required", false},
      {R"({"project_short_name":" ","summary":""})", "error -32603: project short name is required", false},
      {R"({"project_short_name":"doc","summary":"S"})", "error -32603: project 'doc' not found", true},
      {R"({"project_short_name":"DOC ","summary":"S"})", "error -32603: project 'DOC ' not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    tracker.clear_requests();
    EXPECT_EQ(call("create_article", c.arguments), c.error);
    EXPECT_TRUE(targets("POST").empty());
    // A name that passes the checks costs exactly one read of the projects. A blank one costs
    // none.
    EXPECT_EQ(tracker.requests().size(), c.reads_projects ? 1u : 0u);
  }
}

// A name a client gave is named whole in the answer, every byte of it: a
// NUL inside it ends neither the name nor the words after it.
TEST_F(KbTools, AProjectNotFoundIsNamedWithEveryByteOfItsName) {
  tracker.with_state([](TrackerState& s) { s.add_project("DOC", "Docs"); });
  // Both names are built with explicit lengths, because a plain literal would stop at the first
  // NUL. With a UTF-8 execution charset the emoji takes four bytes, so 11 reaches the trailing
  // NUL.
  for (const std::string& name : {std::string("D\0C", 3), std::string("\"/[\U0001F600a\0b\0", 11)}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    // Json dump escapes each NUL, so the whole name reaches the tool. The expected text is
    // compared against the full-length name.
    EXPECT_EQ(call("get_project", Json{{"short_name", name}}.dump()),
              velmora::testing::joined({"error -32603: project '", name, "' not found"}));
  }
}

// The body always carries content, even as "", and carries parentArticle only for a non-empty
// parent id. The summary is sent untrimmed, so " Title " stays padded. A parent of " " is sent,
// and the fake answers 404 for it.
TEST_F(KbTools, CreateArticleBodyCarriesContentAlwaysAndParentOnlyWhenNotEmpty) {
  const std::string doc = tracker.with_state([](TrackerState& s) {
    const std::string id = s.add_project("DOC", "Docs");
    s.add_article(id, "Parent", "");
    return id;
  });
  // The project id comes from add_project. Expected keys run project, summary, content,
  // parentArticle, and the dump comparison checks that order.
  const std::string project = R"({"project":{"id":")" + doc + R"("},)";
  struct Case {
    std::string arguments;
    std::string body;
    std::string outcome;  // prefix of the outcome
  };
  const std::vector<Case> cases = {
      {R"({"project_short_name":"DOC","summary":" Title "})",
       project + R"("summary":" Title ","content":""})", "{"},
      {R"({"project_short_name":"DOC","summary":"T","content":"# Body","parent_id":""})",
       project + R"("summary":"T","content":"# Body"})", "{"},
      {R"({"project_short_name":"DOC","summary":"T","parent_id":"DOC-A-1"})",
       project + R"("summary":"T","content":"","parentArticle":{"id":"DOC-A-1"}})", "{"},
      // A blank parent id is the tracker's to judge; this one knows no such article.
      {R"({"project_short_name":"DOC","summary":"T","parent_id":" "})",
       project + R"("summary":"T","content":"","parentArticle":{"id":" "}})", "error -32603: HTTP 404 from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    tracker.clear_requests();
    const std::string outcome = call("create_article", c.arguments);
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    const auto posts = targets("POST");
    ASSERT_EQ(posts.size(), 1u);
    // Only the start of the fields list is pinned; the rest of the target may vary.
    EXPECT_EQ(posts[0].rfind("POST /api/articles?fields=id,idReadable,summary,content,", 0), 0u) << posts[0];
    EXPECT_EQ(last_body().dump(), c.body);
  }
}

// With neither text present, or both null, the call fails and sends nothing. An empty summary
// still counts as present. The body lists summary before content whatever order the arguments use.
TEST_F(KbTools, UpdateArticleSendsOnlyThePresentTexts) {
  const std::string id = tracker.with_state(
      [](TrackerState& s) { return s.add_article(s.add_project("DOC", "Docs"), "Old", "old text"); });
  EXPECT_EQ(call("update_article", R"({"id":")" + id + R"("})"),
            "error -32603: nothing to update: pass at least one of summary, content");
  EXPECT_EQ(call("update_article", R"({"id":")" + id + R"(","summary":null,"content":null})"),
            "error -32603: nothing to update: pass at least one of summary, content");
  // No clear came before this, so the empty list covers both rejected calls.
  EXPECT_TRUE(tracker.requests().empty());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("summary":"")", R"({"summary":""})"},
      {R"("content":"new")", R"({"content":"new"})"},
      {R"("content":"c","summary":"s")", R"({"summary":"s","content":"c"})"},
  };
  for (const auto& [fields, body] : cases) {
    SCOPED_TRACE(fields);
    tracker.clear_requests();
    const Json article = Json::parse(call("update_article", R"({"id":")" + id + R"(",)" + fields + "}"));
    EXPECT_EQ(article["id"], id);
    EXPECT_EQ(last_body().dump(), body);
  }
}

// The board name is checked before the sprint name, and whitespace-only counts as missing. A '{'
// or '}' in either name is refused because the command wraps each name in braces. "S} add tag x {"
// would otherwise close its brace and add a command of its own. The board name is sent untrimmed,
// so " Team A " yields "Board { Team A } {Sprint 4}".
TEST_F(KbTools, SetIssueSprintValidatesNamesThenSendsTheBoardCommand) {
  tracker.with_state([](TrackerState& s) {
    s.add_issue("P", "First");
    s.add_sprint(s.add_board(" Team A "), "Sprint 4");
  });
  struct Case {
    std::string issue, board, sprint;
    std::string outcome;
    std::string command;  // empty: nothing may be sent
  };
  const std::vector<Case> cases = {
      {"P-1", "  ", "Sprint 4", "error -32603: board name is required", ""},
      {"P-1", " ", "\t", "error -32603: board name is required", ""},
      {"P-1", "Team A", " ", "error -32603: sprint name is required", ""},
      {"P-1", "A} {B", "S", "error -32603: board name `A} {B` may not contain '{' or '}'", ""},
      {"P-1", "Team A", "S} add tag x {",
       "error -32603: sprint name `S} add tag x {` may not contain '{' or '}'", ""},
      {"P-1", " Team A ", "Sprint 4",
       "{\n  \"ok\": true,\n  \"issue_id\": \"P-1\",\n  \"board\": \" Team A \",\n  \"sprint\": \"Sprint "
       "4\"\n}",
       "Board { Team A } {Sprint 4}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board + "/" + c.sprint);
    tracker.clear_requests();
    // Built as Json, so tabs, quotes and braces in the names are escaped in the arguments.
    Json args = Json::object();
    args["issue_id"] = c.issue;
    args["board_name"] = c.board;
    args["sprint_name"] = c.sprint;
    EXPECT_EQ(call("set_issue_sprint", args.dump()), c.outcome);
    if (c.command.empty()) {
      EXPECT_TRUE(tracker.requests().empty());
      continue;
    }
    EXPECT_EQ(targets(), std::vector<std::string>{"POST /api/commands"});
    // The command body holds the query and one issue named by idReadable, with keys in that order.
    EXPECT_EQ(last_body().dump(),
              Json({{"query", c.command}, {"issues", {{{"idReadable", c.issue}}}}}).dump());
  }
}

// Board 215 is the 216th of 230 boards. Pages of 100 at skips 0, 100 and 200 reach it on the third
// page, which holds 30 boards. One sprint read follows, making four GETs.
TEST_F(KbTools, ListSprintsMatchesTheBoardByExactNameAcrossPages) {
  tracker.with_state([](TrackerState& s) {
    for (int i = 0; i < 230; ++i) s.add_board("Board " + std::to_string(i));
    const std::string board = s.boards[215].id;
    s.add_sprint(board, "Sprint 1", true, 1700000000000);
    s.add_sprint(board, "Sprint 2");
  });
  const Json sprints = Json::parse(call("list_sprints", R"({"board_name":"Board 215"})"));
  ASSERT_EQ(sprints.size(), 2u);
  // The sprint id is taken from the answer itself, since the fake assigns it. An unset finish
  // comes back as null and archived as false.
  EXPECT_EQ(
      sprints[0].dump(),
      R"({"id":")" + sprints[0]["id"].get<std::string>() +
          R"(","name":"Sprint 1","isCurrent":true,"start":1700000000000,"finish":null,"archived":false})");
  const auto gets = targets("GET");
  ASSERT_EQ(gets.size(), 4u);
  for (int page = 0; page < 3; ++page) {
    EXPECT_EQ(gets[page], fmt::format("GET /api/agiles?fields=id,name&$top=100&$skip={}", page * 100));
  }
  // The board id in the sprint path begins "4-", as the fake assigns board ids.
  EXPECT_EQ(gets[3].rfind("GET /api/agiles/4-", 0), 0u) << gets[3];
  EXPECT_NE(gets[3].find("/sprints?fields=id,name,isCurrent,start,finish&$top=100&$skip=0"),
            std::string::npos);

  // Matching is exact: a different case, a trailing space, an empty name and a bare prefix all
  // fail. Each failure reads all three board pages and no sprints.
  for (const char* name : {"board 215", "Board 215 ", "", "Board"}) {
    tracker.clear_requests();
    Json args = {{"board_name", name}};
    EXPECT_EQ(call("list_sprints", args.dump()), fmt::format("error -32603: board '{}' not found", name));
    EXPECT_EQ(targets().size(), 3u) << "only the board pages are read";
  }
  // A missing board_name is an argument-read error, not a tool check.
  EXPECT_EQ(call("list_sprints", "{}"),
            "error result: failed to deserialize parameters: missing field `board_name`");
}

// Three 500 answers are queued on the comments path, so repeated reads of it fail as well. The
// tool must report the failure with the issue id instead of answering an empty list.
TEST_F(KbTools, ListCommentsFailsWhenTheCommentsCannotBeRead) {
  tracker.with_state([](TrackerState& s) {
    s.add_issue("P", "First");
    s.add_comment("P-1", "hello", 1700000000000);
  });
  const Json comments = Json::parse(call("list_comments", R"({"issue_id":"P-1"})"));
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["text"], "hello");

  // A broken comment read must not look like an issue without comments.
  tracker.script(
      "GET", "/api/issues/P-1/comments",
      {HttpResponse::text(500, "boom"), HttpResponse::text(500, "boom"), HttpResponse::text(500, "boom")});
  const std::string outcome = call("list_comments", R"({"issue_id":"P-1"})");
  EXPECT_EQ(outcome.rfind("error -32603: could not read the comments of P-1: HTTP 500 from ", 0), 0u)
      << outcome;

  // An unknown issue surfaces the tracker's 404 as an McpError.
  EXPECT_EQ(call("list_comments", R"({"issue_id":"P-404"})").rfind("error -32603: HTTP 404 from ", 0), 0u);
}

// The deleted user's comment and work item stay in their lists with a null author. The comment
// added afterwards under "me" keeps its author login. A work item added without text lists text as
// "".
TEST_F(KbTools, CommentsAndWorkItemsByADeletedUserKeepTheirLists) {
  tracker.with_state([](TrackerState& s) {
    s.add_issue("P", "First");
    s.add_comment("P-1", "old", 1700000000000);
    s.add_work_item("P-1", 1700000000000, 30);
    s.delete_user("me");
    s.add_comment("P-1", "new", 1700000060000);
  });
  const Json comments = Json::parse(call("list_comments", R"({"issue_id":"P-1"})"));
  ASSERT_EQ(comments.size(), 2u) << comments;
  EXPECT_EQ(comments[0]["author"], nullptr);
  EXPECT_EQ(comments[1]["author"]["login"], "me");
  const Json items = Json::parse(call("list_work_items", R"({"issue_id":"P-1"})"));
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["author"], nullptr);
  EXPECT_EQ(items[0]["text"], "");
}

}  // namespace

namespace {

// A call that creates or changes something notes what, so that an answer
// that cannot be sent can still name it; reads note nothing.
TEST_F(KbTools, CallsThatCreateOrChangeNoteWhat) {
  // Ids in the notes come from the tracker: the first article is DEMO-A-1 and the second issue is
  // DEMO-2. get_article, a read, notes nothing.
  tracker.with_state([](TrackerState& s) {
    s.add_project("DEMO", "Demo");
    s.add_issue("DEMO", "First");
  });
  struct Case {
    std::string tool;
    std::string arguments;
    std::vector<std::string> noted;
  };
  const std::vector<Case> cases = {
      {"create_article",
       R"({"project_short_name":"DEMO","summary":"Runbook","content":"Steps"})",
       {"article DEMO-A-1"}},
      {"update_article", R"({"id":"DEMO-A-1","summary":"Guide"})", {"article DEMO-A-1"}},
      {"create_issue", R"({"project_short_name":"DEMO","summary":"Second"})", {"issue DEMO-2"}},
      {"update_issue", R"({"issue_id":"DEMO-1","summary":"Renamed"})", {"issue DEMO-1"}},
      {"add_comment", R"({"issue_id":"DEMO-1","text":"Seen"})", {"a comment on issue DEMO-1"}},
      {"get_article", R"({"id":"DEMO-A-1"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    RequestContext ctx;
    // A fresh Changes per case, so each noted list stands alone.
    ctx.changes = std::make_shared<velmora_mcp::tools::Changes>();
    const Json args = Json::parse(c.arguments);
    auto outcome = server.call_tool(c.tool, &args, ctx);
    // ASSERT, because std::get<ToolResult> would throw on an McpError.
    ASSERT_TRUE(std::holds_alternative<ToolResult>(outcome)) << std::get<McpError>(outcome).message;
    EXPECT_EQ(ctx.changes->noted(), c.noted);
  }
}

// The tracker has made the change, but its echo is never read (here it is
// broken; in the service, too large to hold): the call still names what it
// made, by the id it was given or, for a new one, by its summary.
TEST_F(KbTools, ACallWhoseEchoIsNeverReadStillNamesWhatItMade) {
  // The scripted answer is a 200 whose JSON body is cut off, so it cannot be parsed. A new item is
  // then named by its summary and project, and an update by the id it was given.
  tracker.with_state([](TrackerState& s) {
    s.add_project("DEMO", "Demo");
    s.add_issue("DEMO", "First");
  });
  const HttpResponse broken = HttpResponse::bytes(200, R"({"id":"2-1","idReadable":)", "application/json");
  struct Case {
    std::string tool;
    std::string method;
    std::string path;
    std::string arguments;
    std::vector<std::string> noted;
  };
  const std::vector<Case> cases = {
      {"create_article",
       "POST",
       "/api/articles",
       R"({"project_short_name":"DEMO","summary":"Runbook","content":"Steps"})",
       {R"(article "Runbook" in project DEMO)"}},
      {"create_issue",
       "POST",
       "/api/issues",
       R"({"project_short_name":"DEMO","summary":"Second"})",
       {R"(issue "Second" in project DEMO)"}},
      {"update_issue",
       "POST",
       "/api/issues/DEMO-1",
       R"({"issue_id":"DEMO-1","summary":"Renamed"})",
       {"issue DEMO-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The broken answer is scripted for this case's path only. It is cleared at the end, so later
    // cases get the fake's normal handling.
    tracker.script(c.method, c.path, {broken});
    RequestContext ctx;
    ctx.changes = std::make_shared<velmora_mcp::tools::Changes>();
    const Json args = Json::parse(c.arguments);
    auto outcome = server.call_tool(c.tool, &args, ctx);
    // Passes when the outcome is an McpError or an error result; only a successful result fails
    // it.
    EXPECT_FALSE(std::holds_alternative<ToolResult>(outcome) && !std::get<ToolResult>(outcome).is_error)
        << "the broken echo was read";
    EXPECT_EQ(ctx.changes->noted(), c.noted);
    tracker.server().clear_scripts();
  }
}

// Marks the call's notes as sent each time a change goes out for it, and
// keeps the status of its answer with them, as the service's request
// account does.
class MarkingAccount final : public velmora::memory::Account {
 public:
  // Holds a reference, so the Changes must outlive the account. In the test below, ctx is declared
  // before the account and is destroyed after it.
  explicit MarkingAccount(velmora_mcp::tools::Changes& changes) : changes_(changes) {}
  // Every take is granted and give_back does nothing, so memory accounting never stops a call
  // here.
  velmora::memory::Taken take(std::size_t, bool) override { return velmora::memory::Taken::granted; }
  void give_back(std::size_t) noexcept override {}
  // Counts each change that goes out and marks the call's notes as sent at that moment.
  void committed() noexcept override {
    ++commits;
    changes_.mark_sent();
  }
  void change_answered(int status) noexcept override { changes_.answered(status); }
  int commits = 0;

 private:
  velmora_mcp::tools::Changes& changes_;
};

// Every tool of the catalogue, once: a tool that sends a change to the
// tracker has noted what it changes before its first change went out (a
// result too large to send still names it), and what it noted is made once
// the tracker answers with a success; a read notes nothing and sends no
// change. A tool without a row here fails.
TEST_F(KbTools, EveryToolThatChangesTheTrackerNamesItBeforeItSends) {
  // Filled inside the state lambda, so the delete_work_item row can name the item by its id.
  std::string work_item;
  tracker.with_state([&](TrackerState& s) {
    s.add_user("ann", "Ann", "ann@example.com");
    s.add_project("DEMO", "Demo");
    s.add_issue("DEMO", "First");
    s.add_issue("DEMO", "Second");
    s.add_link_type("Depend", "depends on", "is required for");
    s.add_article(s.projects.front().id, "Runbook", "Steps");
    s.add_sprint(s.add_board("Board"), "Sprint 1", true);
    work_item = s.add_work_item("DEMO-1", 1700000000000, 30, "Review");
    // This attachment, with id 72-1 on DEMO-1, is the one the get and delete rows name.
    s.attachments.push_back({"DEMO-1", "72-1", "log.txt", "text/plain", "hi"});
  });
  struct Row {
    std::string arguments;
    std::vector<std::string> made;  // none: a read
  };
  // Keyed by tool name. The map's sorted order is not the order of the calls, which is built
  // below.
  const std::map<std::string, Row> rows = {
      {"search_issues", {R"({"query":"project: DEMO"})", {}}},
      {"get_issue", {R"({"issue_id":"DEMO-1"})", {}}},
      {"get_issue_activities", {R"({"issue_id":"DEMO-1"})", {}}},
      {"list_issue_custom_fields", {R"({"issue_id":"DEMO-1"})", {}}},
      {"list_issue_attachments", {R"({"issue_id":"DEMO-1"})", {}}},
      {"get_issue_attachment", {R"({"issue_id":"DEMO-1","attachment_id":"72-1"})", {}}},
      {"list_link_types", {"{}", {}}},
      {"get_issue_timeline", {R"({"issue_ids":["DEMO-1"]})", {}}},
      {"list_issue_links", {R"({"issue_id":"DEMO-1"})", {}}},
      {"list_comments", {R"({"issue_id":"DEMO-1"})", {}}},
      {"list_work_items", {R"({"issue_id":"DEMO-1"})", {}}},
      {"list_articles", {"{}", {}}},
      {"get_article", {R"({"id":"DEMO-A-1"})", {}}},
      {"list_boards", {"{}", {}}},
      {"list_sprints", {R"({"board_name":"Board"})", {}}},
      {"list_projects", {"{}", {}}},
      {"get_project", {R"({"short_name":"DEMO"})", {}}},
      {"list_project_states", {R"({"short_name":"DEMO"})", {}}},
      {"list_project_vcs_processors", {R"({"short_name":"DEMO"})", {}}},
      {"get_current_user", {"{}", {}}},
      {"list_users", {"{}", {}}},
      {"get_user", {R"({"login":"ann"})", {}}},
      {"create_issue", {R"({"project_short_name":"DEMO","summary":"Third"})", {"issue DEMO-3"}}},
      {"update_issue", {R"({"issue_id":"DEMO-1","summary":"Renamed"})", {"issue DEMO-1"}}},
      {"apply_command", {R"({"issue_id":"DEMO-1","command":"State Fixed"})", {"a command on issue DEMO-1"}}},
      {"add_issue_attachment",
       {R"({"issue_id":"DEMO-1","content":"aGk=","filename":"b.txt"})", {"an attachment on issue DEMO-1"}}},
      {"delete_issue_attachment",
       {R"({"issue_id":"DEMO-1","attachment_id":"72-1"})", {"attachment 72-1 on issue DEMO-1"}}},
      {"link_issues",
       {R"({"issue_id":"DEMO-1","link_type":"depends on","target_issue_id":"DEMO-2"})",
        {"a link from issue DEMO-1 to issue DEMO-2"}}},
      {"remove_issue_link",
       {R"({"issue_id":"DEMO-1","link_type":"depends on","target_issue_id":"DEMO-2"})",
        {"a link from issue DEMO-1 to issue DEMO-2"}}},
      {"set_issue_schedule", {R"({"issue_id":"DEMO-1","estimation_minutes":90})", {"issue DEMO-1"}}},
      {"add_comment", {R"({"issue_id":"DEMO-1","text":"Seen"})", {"a comment on issue DEMO-1"}}},
      {"add_work_item",
       {R"({"issue_id":"DEMO-1","minutes":30,"description":"Review"})", {"a work item on issue DEMO-1"}}},
      {"delete_work_item",
       {R"({"issue_id":"DEMO-1","work_item_id":")" + work_item + "\"}",
        {"work item " + work_item + " on issue DEMO-1"}}},
      {"create_article",
       {R"({"project_short_name":"DEMO","summary":"Guide","content":"Steps"})", {"article DEMO-A-2"}}},
      {"update_article", {R"({"id":"DEMO-A-1","summary":"Guide"})", {"article DEMO-A-1"}}},
      {"delete_article", {R"({"id":"DEMO-A-2"})", {"article DEMO-A-2"}}},
      {"set_issue_sprint",
       {R"({"issue_id":"DEMO-1","board_name":"Board","sprint_name":"Sprint 1"})", {"issue DEMO-1"}}},
      {"delete_issue", {R"({"issue_id":"DEMO-2"})", {"issue DEMO-2"}}},
  };
  // Reads first, then the changes in an order where each finds what it needs.
  std::vector<std::string> order;
  // Every tool in the catalogue must have a row, so a tool added without one fails this ASSERT.
  // Reads are queued in catalogue order.
  const Json listed = server.list_tools();
  for (const auto& tool : listed["tools"]) {
    const std::string name = tool["name"].get<std::string>();
    ASSERT_TRUE(rows.count(name)) << "no row for " << name;
    if (rows.at(name).made.empty()) order.push_back(name);
  }
  // The order is chosen so each change finds what it needs. create_issue makes DEMO-3, and
  // link_issues comes before remove_issue_link. create_article makes DEMO-A-2 before
  // delete_article removes it, and delete_issue runs last, on DEMO-2, after its link is gone.
  for (const char* name :
       {"create_issue", "update_issue", "apply_command", "add_issue_attachment", "delete_issue_attachment",
        "link_issues", "remove_issue_link", "set_issue_schedule", "add_comment", "add_work_item",
        "delete_work_item", "create_article", "update_article", "delete_article", "set_issue_sprint",
        "delete_issue"}) {
    order.push_back(name);
  }
  // Equal sizes mean every row, read or change, is actually called once.
  EXPECT_EQ(order.size(), rows.size());
  for (const auto& name : order) {
    SCOPED_TRACE(name);
    const Row& row = rows.at(name);
    RequestContext ctx;
    ctx.changes = std::make_shared<velmora_mcp::tools::Changes>();
    MarkingAccount account(*ctx.changes);
    const Json args = Json::parse(row.arguments);
    velmora_mcp::server::CallOutcome outcome;
    {
      // The account is in effect only for this block, so only the call's own work reaches it.
      const velmora::memory::WorkingFor working(&account);
      outcome = server.call_tool(name, &args, ctx);
    }
    if (auto* err = std::get_if<McpError>(&outcome)) {
      ADD_FAILURE() << err->message;
      continue;
    }
    EXPECT_FALSE(std::get<ToolResult>(outcome).is_error) << std::get<ToolResult>(outcome).text;
    // A change tool must send at least one change and a read none. The commit count shows which.
    EXPECT_EQ(account.commits > 0, !row.made.empty()) << account.commits << " changes sent";
    // What was noted must be exactly what was marked sent, in the same order.
    EXPECT_EQ(ctx.changes->sent(), row.made);
    // Each change was answered with a success, heard as it came.
    EXPECT_EQ(ctx.changes->standing().made, row.made);
    // For reads, nothing may be noted at all.
    if (row.made.empty()) {
      EXPECT_EQ(ctx.changes->noted(), row.made);
    }
  }
}

}  // namespace
