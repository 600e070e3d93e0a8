/*
 * Tests the MCP server front end: the tool catalogue's order and descriptions, the tools/list and
 * initialize results, protocol version negotiation, and the call_tool wrapper around each tool
 * body. The wrapper tests build servers from small probe tools and route the logger's JSON lines
 * into the shared g_events vector through a sink. They then check two things: the returned
 * outcome, which is a variant holding either a ToolResult or an McpError, and the exact log events
 * written around the call. WrapperTest installs the sink before each test and removes it
 * afterwards, so events from one test never reach another.
 */
#include "velmora_mcp/server.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "common/log.hpp"
#include "velmora_client/models/user.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/tools/catalogue.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace velmora_mcp;
using server::ClientSource;
using server::RequestContext;
using server::ToolResult;
using server::VelmoraMcpServer;

// Expected catalogue in registration order, each name paired with its exact description text. The
// first test compares it row by row, so adding, removing or reordering a tool, or changing one
// character of any description, means updating this table; tools/list publishes the same tools
// sorted by name instead.
const std::vector<std::pair<std::string, std::string>> kCatalogue = {
    {"search_issues",
     "Search issues with a YouTrack query (e.g. `project: PROJ State: Open #Unresolved`). `top` limits the "
     "count, "
     "`skip` offsets for paging. Returns id, summary, custom fields, assignee, and sprints."},
    {"get_issue",
     "Get a single issue by its readable ID (e.g. `PROJ-123`) or database ID, including description, custom "
     "fields, comments, work items, sprints, and links."},
    {"create_issue",
     "Create a new issue. Requires the project short name and a summary; description, issue type, and "
     "assignee are "
     "optional."},
    {"update_issue", "Update an existing issue's summary and/or description."},
    {"delete_issue",
     "Delete an issue by its ID (a readable id like `PROJ-123`, a database id, or a draft id like `3-22`). "
     "WARNING: "
     "deletion is IRREVERSIBLE; the caller is responsible for confirming intent before calling. Inverse of "
     "`create_issue` / `create_draft_issue`."},
    {"apply_command",
     "Apply a YouTrack command to an issue (e.g. `State Fixed`, `Assignee me`, `tag regression`, `Priority "
     "Critical`). General-purpose way to change fields, tags, and links via the command language."},
    {"get_issue_activities", "Get the change history (activity stream) of an issue."},
    {"list_issue_custom_fields", "List the custom fields and their current values on an issue."},
    {"list_issue_attachments", "List the file attachments on an issue."},
    {"add_issue_attachment",
     "Upload a file as an attachment on an issue, e.g. a screenshot or log. Provide exactly one of "
     "`file_path` (a "
     "local path) or `content` (base64 bytes, with `filename`). YouTrack infers the MIME type from the file "
     "name's "
     "extension. Returns the created attachment(s) with id, name, url, size, and mimeType."},
    {"get_issue_attachment",
     "Download an issue attachment by id (use `list_issue_attachments` to find the id). Returns the "
     "attachment's "
     "metadata plus its bytes as base64 in `content_base64`."},
    {"delete_issue_attachment", "Delete an attachment from an issue by id."},
    {"list_link_types",
     "List the issue link types configured on the instance (e.g. Relates, Depends on), including the "
     "command-language verbs."},
    {"get_issue_timeline",
     "Read a computed Gantt-style timeline for a set of issues, selected by a YouTrack `query` or an "
     "explicit "
     "`issue_ids` list (provide exactly one). Each entry carries the resolved start/end dates, estimation, "
     "assignee, and dependency/parent/child relationships. YouTrack has no Gantt REST resource, so the "
     "timeline is "
     "computed from issue primitives; the start-date/estimation/due-date/assignee fields and the "
     "dependency/aggregation link verbs are overridable."},
    {"link_issues",
     "Create a link from one issue to another. Identify `link_type` by its command verb (e.g. `depends on`, "
     "`parent for`, `relates to`) or the link-type display name; use `list_link_types` to discover the "
     "available "
     "verbs. Returns `linkedIssueCounts`, the source issue's per-verb link counts after the change. Inverse: "
     "`remove_issue_link`."},
    {"remove_issue_link",
     "Remove an existing link from one issue to another, identified by the same `link_type` verb/name used "
     "to "
     "create it. Returns `linkedIssueCounts`, the source issue's per-verb link counts after removal, so the "
     "caller "
     "can confirm the count dropped. Inverse of `link_issues`."},
    {"list_issue_links",
     "List an issue's links as focused summaries: link-type name, direction, command verb, and target issue "
     "ids."},
    {"set_issue_schedule",
     "Set an issue's scheduling fields: `start_date` and/or `due_date` (each `yyyy-MM-dd`) and/or "
     "`estimation_minutes`. Provide at least one. The start/due date custom-field names are overridable "
     "(default "
     "`Start date` / `Due date`)."},
    {"list_comments", "List comments on an issue, including author and timestamps."},
    {"add_comment", "Add a comment to an issue."},
    {"list_work_items", "List time-tracking work items logged against an issue."},
    {"add_work_item",
     "Log a time-tracking work item against an issue. Requires the issue ID, a positive duration in minutes, "
     "and a "
     "description."},
    {"delete_work_item", "Delete a work item from an issue by its ID."},
    {"list_projects",
     "List all projects, including short name, name, description, archived status, and leader."},
    {"get_project", "Get a single project by its short name."},
    {"list_project_states", "List the valid State values for a project's State custom field."},
    {"list_project_vcs_processors", "List the VCS integration processors configured on a project."},
    {"list_articles",
     "List knowledge base articles, optionally filtered by project short name and/or a search query."},
    {"get_article", "Get a single knowledge base article by ID, including its content."},
    {"create_article",
     "Create a new knowledge base article. Requires the project short name and a summary; content and a "
     "parent "
     "article ID are optional."},
    {"update_article", "Update an existing article's summary and/or content."},
    {"delete_article", "Delete a knowledge base article by ID."},
    {"list_boards", "List agile boards (id and name)."},
    {"list_sprints", "List the sprints on an agile board by board name."},
    {"set_issue_sprint", "Assign an issue to a sprint on an agile board (both identified by name)."},
    {"get_current_user", "Get the current authenticated user."},
    {"list_users", "List users, optionally filtered by a query string matching login, full name, or email."},
    {"get_user", "Get a single user by login."},
};

// Builds a server over a single client source with a null handle and the default tool set; its
// callers only list tools, read the initialize info, or call an unknown tool, none of which
// reaches a client.
std::shared_ptr<const VelmoraMcpServer> stdio_server() {
  return std::make_shared<const VelmoraMcpServer>(ClientSource::single(nullptr));
}

// Sizes are asserted first so the index loop never reads past kCatalogue; on a description
// mismatch the tool name is streamed to show which row differs.
TEST(Catalogue, RegistersTheToolsInOrderWithTheirDescriptions) {
  auto rows = tools::catalogue();
  ASSERT_EQ(rows.size(), kCatalogue.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, kCatalogue[i].first);
    EXPECT_EQ(rows[i].description, kCatalogue[i].second) << rows[i].name;
  }
}

// Tools that take the same argument record must publish identical inputSchema JSON, so each group
// is compared against its first member. A misspelled name would insert a null Json into the map
// and fail the comparison rather than pass.
TEST(Catalogue, ToolsSharingARecordPublishTheSameSchema) {
  auto list = stdio_server()->list_tools()["tools"];
  std::map<std::string, Json> schema;
  for (const auto& tool : list) schema[tool["name"]] = tool["inputSchema"];
  const std::vector<std::vector<std::string>> groups = {
      {"list_issue_custom_fields", "list_issue_attachments", "list_issue_links"},
      {"get_issue_attachment", "delete_issue_attachment"},
      {"link_issues", "remove_issue_link"},
      {"get_article", "delete_article"},
      {"get_project", "list_project_states", "list_project_vcs_processors"},
      {"list_link_types", "list_projects", "list_boards", "get_current_user"},
  };
  for (const auto& group : groups) {
    for (const auto& name : group) EXPECT_EQ(schema[name], schema[group[0]]) << name;
  }
  // A record with no arguments publishes only the schema dialect and "type": "object", with no
  // properties key at all.
  EXPECT_EQ(schema["list_boards"],
            Json::parse(R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object"})"));
  // Lookalike records are not merged: delete_issue must keep a schema distinct from get_issue even
  // though both take an issue id.
  EXPECT_NE(schema["delete_issue"], schema["get_issue"]);  // its own description
}

// The result object must hold only "tools", so a size of one also proves no paging cursor is
// present. The 38 tools match kCatalogue; because ordered_json keeps insertion order, each tool
// must carry exactly name, description and inputSchema in that order. Sorting is by name, so the
// list opens with add_comment although the catalogue opens with search_issues.
TEST(Server, ListsAllToolsSortedByNameWithOnlyNameDescriptionAndSchema) {
  auto list = stdio_server()->list_tools();
  ASSERT_EQ(list.size(), 1u);  // one page, no cursor
  const auto& tools = list["tools"];
  ASSERT_EQ(tools.size(), 38u);
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool["name"]);
    std::vector<std::string> keys;
    for (auto& [k, v] : tool.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(
      std::vector<std::string>(names.begin(), names.begin() + 4),
      (std::vector<std::string>{"add_comment", "add_issue_attachment", "add_work_item", "apply_command"}));
  EXPECT_EQ(names.back(), "update_issue");
}

// Capabilities must be exactly an empty tools object. The instructions are checked only by length
// (400 bytes) and opening words, so any rewording that changes the length breaks this test.
TEST(Server, InitializeResultNamesTheServerAndOnlyTheToolsCapability) {
  auto info = stdio_server()->get_info();
  EXPECT_EQ(info["protocolVersion"], "2025-11-25");
  EXPECT_EQ(info["capabilities"], Json::parse(R"({"tools": {}})"));
  EXPECT_EQ(info["serverInfo"], Json::parse(R"({"name": "velmora-mcp", "version": "0.2.2"})"));
  EXPECT_EQ(info["instructions"].get<std::string>().size(), 400u);
  EXPECT_EQ(info["instructions"].get<std::string>().substr(0, 19), "YouTrack MCP server");
}

// A version the server knows is echoed back unchanged; an unknown one falls back to the newest
// supported version rather than failing.
TEST(Server, NegotiatesTheProtocolVersion) {
  EXPECT_EQ(server::negotiate_protocol_version("2025-11-25"), "2025-11-25");
  EXPECT_EQ(server::negotiate_protocol_version("2025-06-18"), "2025-06-18");
  EXPECT_EQ(server::negotiate_protocol_version("2024-11-05"), "2024-11-05");
  EXPECT_EQ(server::negotiate_protocol_version("2099-01-01"), "2025-11-25");
}

// Captured log lines (JSON form).
std::mutex g_mutex;
// Written by capture under g_mutex; WrapperTest::SetUp clears it, and tests read it without
// locking once call_tool has returned.
std::vector<Json> g_events;
// Logger sink: each line arrives as one JSON object and is parsed here so tests can index level,
// span and fields; a line that is not JSON would throw from Json::parse.
void capture(std::string_view line) {
  std::lock_guard lock(g_mutex);
  g_events.push_back(Json::parse(line));
}

// Minimal argument record: fields() drives deserialization and the published schema, with issue_id
// required and carrying Bound{256}; log_parts() names what the start event prints in its args
// field, rendered as "issue_id=P-1".
struct Probe {
  std::string issue_id;
  static constexpr std::string_view type_name = "test::Probe";
  static constexpr auto fields() {
    return std::tuple{tools::args::field("issue_id", &Probe::issue_id, "Id.", tools::args::Bound{256})};
  }
  static constexpr auto log_parts() {
    return std::tuple{tools::args::log_value("issue_id", &Probe::issue_id)};
  }
};

// Echoes its argument and ctx.local_files_allowed, so tests can see which context the wrapper
// built: true under a single client source, false under a per-user source.
std::string probe_ok(const tools::ToolContext& ctx, Probe args) {
  Json j = Json::object();
  j["ok"] = true;
  j["issue_id"] = args.issue_id;
  j["files"] = ctx.local_files_allowed;
  return tools::util::json(j);
}
// Raises a ToolError built by invalid_params; the wrapper turns it into code -32602 and keeps the
// message unchanged.
std::string probe_bad_argument(const tools::ToolContext&, Probe) {
  throw error::ToolError(
      error::invalid_params("provide at least one of start_date, due_date, or estimation_minutes"));
}
// A plain std::runtime_error, not a ToolError; the wrapper maps it to -32603 with what() as the
// message.
std::string probe_tracker_failure(const tools::ToolContext&, Probe) {
  throw std::runtime_error("board 'Main' not found");
}

struct WrapperTest : ::testing::Test {
  // The sink is installed before configure so no line escapes to the default output; JSON format
  // at info level makes every event parseable by capture and keeps the INFO start events.
  void SetUp() override {
    g_events.clear();
    velmora::log::set_sink(&capture);
    velmora::log::configure({*velmora::log::parse_filter("info"), velmora::log::Format::json, false});
  }
  // Restores the default sink and configuration so tests outside this fixture never write into
  // g_events.
  void TearDown() override {
    velmora::log::set_sink(nullptr);
    velmora::log::configure({});
  }
  // All three probes share the Probe record and its schema, so only the body decides the outcome.
  std::vector<tools::Tool> probes() {
    return {tools::make_tool<Probe>("probe_ok", "ok", &probe_ok),
            tools::make_tool<Probe>("probe_bad_argument", "bad", &probe_bad_argument),
            tools::make_tool<Probe>("probe_tracker_failure", "fails", &probe_tracker_failure)};
  }
  // Returns each event's fields.message in order, for comparing the exact sequence of log lines a
  // call produced.
  static std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : g_events) out.push_back(e["fields"]["message"]);
    return out;
  }
};

// A successful call writes exactly two events: an INFO start carrying the args string, then a
// success event whose elapsed_ms is an unsigned integer under 1000. Both sit in a span named
// "tool" whose user is "single", the label a single source records. The result text is two-space
// pretty JSON in insertion order, and to_json wraps it as one text content item with isError
// false.
TEST_F(WrapperTest, SuccessLogsStartedAndSucceededInsideTheToolSpan) {
  VelmoraMcpServer srv(ClientSource::single(nullptr), probes());
  Json arguments = Json::parse(R"({"issue_id": "P-1"})");
  auto outcome = srv.call_tool("probe_ok", &arguments, RequestContext{});
  ASSERT_TRUE(std::holds_alternative<ToolResult>(outcome));
  const auto& result = std::get<ToolResult>(outcome);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text, "{\n  \"ok\": true,\n  \"issue_id\": \"P-1\",\n  \"files\": true\n}");
  EXPECT_EQ(result.to_json(), Json::parse(R"({"content": [{"type": "text", "text": )" +
                                          Json(result.text).dump() + R"(}], "isError": false})"));
  ASSERT_EQ(messages(), (std::vector<std::string>{"tool call started", "tool call succeeded"}));
  EXPECT_EQ(g_events[0]["fields"]["args"], "issue_id=P-1");
  EXPECT_EQ(g_events[0]["level"], "INFO");
  EXPECT_TRUE(g_events[1]["fields"]["elapsed_ms"].is_number_unsigned());
  EXPECT_LT(g_events[1]["fields"]["elapsed_ms"].get<std::uint64_t>(), 1000u);
  for (const auto& e : g_events) {
    EXPECT_EQ(e["span"]["name"], "tool");
    EXPECT_EQ(e["span"]["user"], "single");
  }
}

// Each case clears g_events so messages() sees only that call. Body errors come back as McpError,
// not as an error ToolResult, with no data member in to_json; the failure event is WARN, carries
// the same message in its error field, and still reports elapsed_ms.
TEST_F(WrapperTest, BodyErrorsAreLoggedAndMappedToTheirCodes) {
  VelmoraMcpServer srv(ClientSource::single(nullptr), probes());
  Json arguments = Json::parse(R"({"issue_id": "P-1"})");
  struct Case {
    const char* tool;
    int code;
    const char* message;
  };
  for (const Case& c : {Case{"probe_bad_argument", -32602,
                             "provide at least one of start_date, due_date, or estimation_minutes"},
                        Case{"probe_tracker_failure", -32603, "board 'Main' not found"}}) {
    g_events.clear();
    auto outcome = srv.call_tool(c.tool, &arguments, RequestContext{});
    ASSERT_TRUE(std::holds_alternative<error::McpError>(outcome)) << c.tool;
    const auto& err = std::get<error::McpError>(outcome);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.message, c.message);
    EXPECT_EQ(err.to_json(), Json({{"code", c.code}, {"message", c.message}}));  // no data member
    ASSERT_EQ(messages(), (std::vector<std::string>{"tool call started", "tool call failed"}));
    EXPECT_EQ(g_events[1]["level"], "WARN");
    EXPECT_EQ(g_events[1]["fields"]["error"], c.message);
    EXPECT_TRUE(g_events[1]["fields"].contains("elapsed_ms"));
  }
}

// With null arguments the required issue_id is missing, so deserialization fails before the tool
// span opens: the outcome is an isError ToolResult rather than a protocol error, the body never
// runs, and nothing is logged.
TEST_F(WrapperTest, UnreadableArgumentsAnswerAnErrorResultWithoutRunningTheTool) {
  VelmoraMcpServer srv(ClientSource::single(nullptr), probes());
  auto outcome = srv.call_tool("probe_ok", nullptr, RequestContext{});
  ASSERT_TRUE(std::holds_alternative<ToolResult>(outcome));
  EXPECT_TRUE(std::get<ToolResult>(outcome).is_error);
  EXPECT_EQ(std::get<ToolResult>(outcome).text, "failed to deserialize parameters: missing field `issue_id`");
  EXPECT_TRUE(g_events.empty());
}

// The tool name is resolved before arguments are read, so null arguments do not matter here; an
// unknown name is answered with -32602 and "tool not found".
TEST_F(WrapperTest, UnknownToolIsInvalidParams) {
  auto outcome = stdio_server()->call_tool("no_such_tool", nullptr, RequestContext{});
  ASSERT_TRUE(std::holds_alternative<error::McpError>(outcome));
  EXPECT_EQ(std::get<error::McpError>(outcome).code, -32602);
  EXPECT_EQ(std::get<error::McpError>(outcome).message, "tool not found");
}

// A per-user source receives the request context and the tool span. This resolver logs a warning
// and throws invalid_request, which comes back as -32600; the only event is that warning, inside
// the "tool" span but with no user recorded, and neither the started nor the failed event is
// written.
TEST_F(WrapperTest, ResolutionFailureLogsNeitherStartNorFailure) {
  auto source =
      ClientSource::per_user([](const RequestContext& ctx, velmora::log::Span&) -> tools::ClientHandle {
        EXPECT_EQ(ctx.principal, nullptr);
        velmora::log::warn("velmora_mcp::server", "no authenticated principal on the request");
        throw error::ToolError(error::invalid_request("no authenticated principal on the request"));
      });
  VelmoraMcpServer srv(std::move(source), probes());
  Json arguments = Json::parse(R"({"issue_id": "P-1"})");
  auto outcome = srv.call_tool("probe_ok", &arguments, RequestContext{});
  ASSERT_TRUE(std::holds_alternative<error::McpError>(outcome));
  EXPECT_EQ(std::get<error::McpError>(outcome).code, -32600);
  EXPECT_EQ(messages(), (std::vector<std::string>{"no authenticated principal on the request"}));
  EXPECT_EQ(g_events[0]["span"]["name"], "tool");
  EXPECT_FALSE(g_events[0]["span"].contains("user"));
}

// The resolver records user 7 on the span and returns a null handle; the call still runs, but
// local_files_allowed is false for a per-user source, visible as "files": false, and the span's
// user is the recorded integer instead of "single".
TEST_F(WrapperTest, PerUserCallsMayNotTouchLocalFiles) {
  auto source =
      ClientSource::per_user([](const RequestContext&, velmora::log::Span& span) -> tools::ClientHandle {
        span.record({"user", std::int64_t{7}});
        return nullptr;
      });
  VelmoraMcpServer srv(std::move(source), probes());
  Json arguments = Json::parse(R"({"issue_id": "P-1"})");
  auto outcome = srv.call_tool("probe_ok", &arguments, RequestContext{});
  ASSERT_TRUE(std::holds_alternative<ToolResult>(outcome));
  EXPECT_NE(std::get<ToolResult>(outcome).text.find("\"files\": false"), std::string::npos);
  EXPECT_EQ(g_events[0]["span"]["user"], 7);
}

// Empty fields() and log_parts() tuples: null arguments deserialize successfully and the start
// event logs args as an empty string.
struct NoArgsProbe {
  static constexpr std::string_view type_name = "test::NoArgsProbe";
  static constexpr auto fields() { return std::tuple<>{}; }
  static constexpr auto log_parts() { return std::tuple<>{}; }
};

// not_available_yet throws, so the body never returns; the wrapper maps it to -32603 with the tool
// named in backticks.
std::string probe_unbuilt(const tools::ToolContext&, NoArgsProbe) {
  tools::not_available_yet("probe_unbuilt");
}

TEST_F(WrapperTest, ToolsWithoutABodyYetFailClearly) {
  VelmoraMcpServer srv(ClientSource::single(nullptr),
                       {tools::make_tool<NoArgsProbe>("probe_unbuilt", "unbuilt", &probe_unbuilt)});
  auto outcome = srv.call_tool("probe_unbuilt", nullptr, RequestContext{});
  ASSERT_TRUE(std::holds_alternative<error::McpError>(outcome));
  EXPECT_EQ(std::get<error::McpError>(outcome).code, -32603);
  EXPECT_EQ(std::get<error::McpError>(outcome).message,
            "tool `probe_unbuilt` is not available yet in this build");
  EXPECT_EQ(g_events[0]["fields"]["args"], "");
}

// util::json pretty-prints with two-space indentation, keeps empty containers on one line, keeps
// object keys in insertion order, and escapes quote, backslash and newline while leaving non-ASCII
// bytes such as é as they are.
TEST(ToolResultText, RendersPrettyJson) {
  EXPECT_EQ(tools::util::json(Json::array()), "[]");
  EXPECT_EQ(tools::util::json(Json::object()), "{}");
  Json nested = Json::object();
  nested["items"] = Json::array({Json{{"id", "1"}}});
  EXPECT_EQ(tools::util::json(nested), "{\n  \"items\": [\n    {\n      \"id\": \"1\"\n    }\n  ]\n}");
  EXPECT_EQ(tools::util::json(Json("q\"\\\né")), "\"q\\\"\\\\\\né\"");
  Json ordered = Json::object();
  ordered["ok"] = true;
  ordered["issue_id"] = "P-1";
  ordered["command"] = "State Fixed";
  EXPECT_EQ(tools::util::json(ordered),
            "{\n  \"ok\": true,\n  \"issue_id\": \"P-1\",\n  \"command\": \"State Fixed\"\n}");
  // Records go through the record codec, keys in the record's order.
  std::vector<velmora_client::models::Author> authors{{"jd", "Jane Doe"}};
  // Model records such as Author go through their record codec, so keys follow the record's field
  // order (login, then fullName), and an empty vector of records still renders as "[]".
  EXPECT_EQ(tools::util::json(authors),
            "[\n  {\n    \"login\": \"jd\",\n    \"fullName\": \"Jane Doe\"\n  }\n]");
  EXPECT_EQ(tools::util::json(std::vector<velmora_client::models::Author>{}), "[]");
}

}  // namespace
