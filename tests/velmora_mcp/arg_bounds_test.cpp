// Every tool argument is bounded by what it means: the bound is in the
// published schema, a value past it is refused before any work, and the
// longest values that pass keep every request line the tracker gets within
// what front ends accept.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/fake_tracker.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/stdio.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/catalogue.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/web/limits.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::FakeTracker;
using velmora::testing::TrackerState;
using velmora_mcp::error::McpError;
using velmora_mcp::server::ClientSource;
using velmora_mcp::server::RequestContext;
using velmora_mcp::server::ToolResult;
using velmora_mcp::server::VelmoraMcpServer;
namespace tools = velmora_mcp::tools;
namespace bounds = velmora_mcp::tools::bounds;

bool has_type(const Json& property, std::string_view type) {
  const Json& t = property["type"];
  if (t.is_string()) return t == type;
  for (const auto& each : t)
    if (each == type) return true;
  return false;
}

// An ordinary value for an argument, so that the call gets as far as it can.
Json plain_value(const std::string& key, const Json& property) {
  if (has_type(property, "integer")) return 1;
  if (has_type(property, "array")) return Json::array({"P-1"});
  if (key == "start_date" || key == "due_date") return "2026-01-02";
  if (key == "project_short_name" || key == "short_name") return "P";
  if (key == "link_type") return "relates to";
  if (key == "board_name") return "Main";
  if (key == "sprint_name") return "S1";
  if (key == "login") return "alice";
  if (key == "filename") return "a.txt";
  if (key == "content") return "aGk=";
  if (key == "command") return "State Fixed";
  if (key == "id") return "P-A-1";
  return "P-1";
}

// `count` characters of `piece` (one character), as a string argument.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// The arguments of `tool` with every property at its plain value, then
// `key` set to `value` (a text, or one element of a list).
Json arguments_with(const Json& schema, const std::string& key, const std::string& value) {
  Json args = Json::object();
  for (const auto& [name, property] : schema["properties"].items()) {
    // add_issue_attachment takes exactly one of a path and a content.
    if (name == "file_path" && key != "file_path") continue;
    if (name == "content" && key == "file_path") continue;
    args[name] = plain_value(name, property);
  }
  args[key] = has_type(schema["properties"][key], "array") ? Json::array({value}) : Json(value);
  return args;
}

TEST(ArgBounds, EveryTextListAndElementOfEveryToolIsBoundedInItsSchema) {
  std::size_t texts = 0;
  for (const auto& tool : tools::catalogue()) {
    const Json& schema = *tool.input_schema;
    if (!schema.contains("properties")) continue;
    for (const auto& [key, property] : schema["properties"].items()) {
      const std::string where = fmt::format("{}.{}", tool.name, key);
      if (has_type(property, "string")) {
        ++texts;
        ASSERT_TRUE(property.contains("maxLength")) << where;
        EXPECT_GT(property["maxLength"].get<std::size_t>(), 0u) << where;
      } else if (has_type(property, "array")) {
        ++texts;
        ASSERT_TRUE(property.contains("maxItems")) << where;
        ASSERT_TRUE(property["items"].contains("maxLength")) << where;
        EXPECT_GT(property["maxItems"].get<std::size_t>(), 0u) << where;
      } else {
        EXPECT_FALSE(property.contains("maxLength")) << where;
      }
    }
  }
  EXPECT_GT(texts, 60u);
}

// The message limits follow from the bounds: every tool's call with each
// text at its bound, written the longest way a client may (every character
// a twelve-byte escape; Base64 as itself), fits an /mcp body and a stdio
// line, and the limits are not much longer than the longest such call.
TEST(ArgBounds, TheMessageLimitsCarryEveryCallAtItsBounds) {
  std::size_t longest = 0;
  std::string longest_tool;
  for (const auto& tool : tools::catalogue()) {
    const Json& schema = *tool.input_schema;
    if (!schema.contains("properties")) continue;
    std::size_t bytes = 0;
    for (const auto& [key, property] : schema["properties"].items()) {
      if (has_type(property, "array")) {
        bytes += property["maxItems"].get<std::size_t>() * property["items"]["maxLength"].get<std::size_t>() *
                 bounds::kEscapedBytesPerCharacter;
      } else if (has_type(property, "string")) {
        const std::size_t bound = property["maxLength"].get<std::size_t>();
        // An upload's content is kept only in Base64's characters, which a
        // client writes as themselves.
        const bool base64 = tool.name == "add_issue_attachment" && key == "content";
        bytes += base64 ? bound : bound * bounds::kEscapedBytesPerCharacter;
      }
    }
    if (bytes > longest) {
      longest = bytes;
      longest_tool = tool.name;
    }
  }
  std::cout << "longest call at its bounds: " << longest << " bytes of arguments (" << longest_tool << ")\n";
  EXPECT_EQ(longest_tool, "add_issue_attachment");
  for (const std::size_t limit :
       {velmora_mcp::web::kMcpBodyLimit, velmora_mcp::StdioOptions{}.max_line_bytes}) {
    EXPECT_GE(limit, longest + bounds::kMessageFrameBytes);
    EXPECT_LT(limit, longest + bounds::kMessageFrameBytes + (std::size_t{1} << 20U));
  }
}

// Each argument of each tool one character past its bound, and at it: past,
// the reading refuses it naming the argument and the bound; at it, the
// reading takes it. The bound counts characters, so a value at it made of
// two-byte characters is taken too.
TEST(ArgBounds, AnArgumentPastItsBoundIsRefusedAndOneAtItIsTaken) {
  std::size_t checked = 0;
  for (const auto& tool : tools::catalogue()) {
    const Json& schema = *tool.input_schema;
    if (!schema.contains("properties")) continue;
    for (const auto& [key, property] : schema["properties"].items()) {
      const bool list = has_type(property, "array");
      if (!list && !has_type(property, "string")) continue;
      const std::size_t bound = (list ? property["items"] : property)["maxLength"].get<std::size_t>();
      const std::string where = fmt::format("{}.{}", tool.name, key);
      {
        const std::string past = repeated("a", bound + 1);
        try {
          tool.prepare(arguments_with(schema, key, past));
          ADD_FAILURE() << where << ": a value past its bound was taken";
        } catch (const tools::args::ArgumentTooLong& e) {
          const std::string named = list ? fmt::format("`{}` element 0", key) : fmt::format("`{}`", key);
          EXPECT_EQ(std::string(e.what()),
                    fmt::format("{} is longer than {} characters ({} bytes)", named, bound, bound + 1))
              << where;
        }
      }
      {
        // Large bounds are filled with one-byte characters: a text's bound is
        // tens of MiB.
        const std::string at = repeated(bound <= 64 * 1024 ? "\u00e9" : "a", bound);
        EXPECT_NO_THROW(tool.prepare(arguments_with(schema, key, at))) << where;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 60u);
}

// An attachment's content is published as any optional text is, with its
// bound and nothing more: a client that checks arguments against the schema
// lets every text through to the tool, whose own checks say what is wrong
// with it. The reader keeps a text only while it holds Base64's characters
// alone (so that each takes one byte wherever the text goes); for any other
// it keeps the decoder's refusal, which the tool reports in its turn.
TEST(ArgBounds, ABase64ContentIsPublishedAsAnOptionalTextAndKeptOnlyInBase64sCharacters) {
  const auto all = tools::catalogue();
  const auto upload =
      std::find_if(all.begin(), all.end(), [](const auto& t) { return t.name == "add_issue_attachment"; });
  ASSERT_NE(upload, all.end());
  const Json& content = (*upload->input_schema)["properties"]["content"];
  EXPECT_EQ(nlohmann::json::parse(content.dump()),
            (nlohmann::json{{"type", nlohmann::json::array({"string", "null"})},
                            {"default", nullptr},
                            {"description",
                             "Base64-encoded file bytes to upload. Mutually exclusive with `file_path`;\n"
                             "provide exactly one. Requires `filename`."},
                            {"maxLength", bounds::kBase64Content.length}}))
      << content.dump();

  const struct {
    const char* content;
    std::optional<std::string> refusal;
  } cases[] = {
      {"aGk=", std::nullopt},
      {"aGVsbG8+/w==", std::nullopt},
      {"", std::nullopt},
      // Only Base64's characters, in the wrong places or numbers: kept, for
      // the decoder to judge.
      {"aGk", std::nullopt},
      {"a=Gk", std::nullopt},
      {"aGk===", std::nullopt},
      {"aGVsbG8-", "Invalid symbol 45, offset 7."},
      {"aG k=", "Invalid symbol 32, offset 2."},
      {"\U0001F600aGk=", "Invalid symbol 240, offset 0."},
      // The decoder's own verdict, not the first stray character: an "="
      // before the stray character comes first. A wrapped text is named at
      // its first line break, whatever its length.
      {"QUJD\nREV\n", "Invalid symbol 10, offset 4."},
      {"Q=\nA", "Invalid symbol 61, offset 1."},
  };
  for (const auto& c : cases) {
    const auto record = tools::args::read<tools::issues::AddAttachmentArgs>(
        Json{{"issue_id", "P-1"}, {"content", c.content}, {"filename", "a.txt"}});
    ASSERT_TRUE(record.content.has_value()) << c.content;
    EXPECT_EQ(record.content->refusal, c.refusal) << c.content;
    EXPECT_EQ(record.content->text, c.refusal ? "" : c.content) << c.content;
  }
}

TEST(ArgBounds, AListPastItsCountIsRefused) {
  const auto all = tools::catalogue();
  const auto timeline =
      std::find_if(all.begin(), all.end(), [](const auto& t) { return t.name == "get_issue_timeline"; });
  ASSERT_NE(timeline, all.end());
  const std::size_t most = (*timeline->input_schema)["properties"]["issue_ids"]["maxItems"];
  Json args{{"issue_ids", Json::array()}};
  for (std::size_t i = 0; i < most; ++i) args["issue_ids"].push_back("P-1");
  EXPECT_NO_THROW(timeline->prepare(args));
  args["issue_ids"].push_back("P-1");
  try {
    timeline->prepare(args);
    ADD_FAILURE() << "a list past its count was taken";
  } catch (const tools::args::ArgumentTooLong& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("`issue_ids` has more than {} elements ({})", most, most + 1));
  }
}

struct ArgBoundsAgainstTracker : ::testing::Test {
  FakeTracker tracker;
  VelmoraMcpServer server{ClientSource::single(
      std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token()))};

  void SetUp() override {
    tracker.with_state([](TrackerState& s) {
      s.add_project("P");
      s.add_issue("P", "First");
      s.add_issue("P", "Second");
      s.add_user("alice", "Alice");
      const std::string board = s.add_board("Main");
      s.add_sprint(board, "S1", true);
      s.add_link_type("Relates", "relates to", "relates to", false);
    });
  }

  velmora_mcp::server::CallOutcome call(std::string_view tool, const Json& arguments) {
    return server.call_tool(tool, &arguments, RequestContext{});
  }
};

// The over-long argument of the report: a call is refused with invalid
// params naming the argument and its bound, and the tracker hears nothing.
TEST_F(ArgBoundsAgainstTracker, AnArgumentPastItsBoundIsInvalidParamsAndNothingIsSent) {
  struct Case {
    const char* tool;
    const char* key;
    std::size_t bound;
    Json others;
  } cases[] = {
      {"get_issue", "issue_id", bounds::kIdentifier.length, Json::object()},
      {"search_issues", "query", bounds::kQuery.length, Json::object()},
      {"add_comment", "issue_id", bounds::kIdentifier.length, Json{{"text", "hi"}}},
      {"get_article", "id", bounds::kIdentifier.length, Json::object()},
  };
  for (const auto& c : cases) {
    tracker.clear_requests();
    Json arguments = c.others;
    arguments[c.key] = std::string(c.bound + 1, ' ');
    const auto outcome = call(c.tool, arguments);
    ASSERT_TRUE(std::holds_alternative<McpError>(outcome)) << c.tool;
    EXPECT_EQ(std::get<McpError>(outcome).code, -32602) << c.tool;
    EXPECT_EQ(std::get<McpError>(outcome).message,
              fmt::format("`{}` is longer than {} characters ({} bytes)", c.key, c.bound, c.bound + 1));
    EXPECT_TRUE(tracker.requests().empty()) << c.tool;
  }
}

// Every argument a tool may put in a URL, at its bound and made of
// characters that encode to twelve bytes each, keeps each request line the
// tracker receives within 8 KiB: each argument alone, and all of a tool's
// at once. Texts (bounds past the line itself) go in bodies and are left out.
TEST_F(ArgBoundsAgainstTracker, TheLongestArgumentsKeepEveryRequestLineWithin8KiB) {
  const std::string widest = "\U0001F600";  // four bytes, "%F0%9F%98%80" in a URL
  std::size_t longest = 0;
  std::string longest_where;
  auto look = [&](const std::string& where) {
    for (const auto& r : tracker.requests()) {
      const std::size_t line = r.method.size() + 1 + r.target.size() + std::string_view(" HTTP/1.1").size();
      EXPECT_LE(line, bounds::kRequestLineLimit)
          << where << ": " << r.method << " " << r.target.substr(0, 80);
      if (line > longest) {
        longest = line;
        longest_where = where;
      }
    }
    tracker.clear_requests();
  };
  for (const auto& tool : tools::catalogue()) {
    const Json& schema = *tool.input_schema;
    if (!schema.contains("properties")) continue;
    Json all_at_bound = Json::object();
    for (const auto& [key, property] : schema["properties"].items()) {
      const bool list = has_type(property, "array");
      if (!list && !has_type(property, "string")) continue;
      const std::size_t bound = (list ? property["items"] : property)["maxLength"].get<std::size_t>();
      if (bound * bounds::kEncodedBytesPerCharacter > 64 * 1024) continue;  // a text
      const std::string value = repeated(widest, bound);
      const Json arguments = arguments_with(schema, key, value);
      all_at_bound[key] = arguments[key];
      call(tool.name, arguments);
      look(fmt::format("{}.{}", tool.name, key));
    }
    if (all_at_bound.empty()) continue;
    Json arguments = arguments_with(schema, all_at_bound.begin().key(), "");
    for (const auto& [key, value] : all_at_bound.items()) arguments[key] = value;
    call(tool.name, arguments);
    look(fmt::format("{} (all)", tool.name));
  }
  // The widest line seen is well past a plain call's, so the table reached
  // the tracker with its values.
  EXPECT_GT(longest, 4000u) << longest_where;
  std::cout << "longest request line: " << longest << " bytes (" << longest_where << ")\n";
}

}  // namespace

namespace {

// Every text argument of every tool, with the bound its meaning gives it
// (for a list: each element's, and how many). The schema and the reading
// are both held to this table, not to each other: a bound changed in the
// code (an ID given a text's bound) fails here whatever the schema says.
struct ExpectedBound {
  const char* tool;
  const char* key;
  std::size_t length;
  std::size_t items = 0;
};
// IDs, names and logins; a search query, which goes into a URL; a date; a
// command and a local path; a summary; a long text (a description, a
// comment, an article); an upload's Base64 (25 MiB).
constexpr std::size_t kId = 256;
constexpr std::size_t kNameLength = 256;
constexpr std::size_t kQueryLength = 384;
constexpr std::size_t kDateLength = 64;
constexpr std::size_t kCommandLength = 4096;
constexpr std::size_t kPathLength = 4096;
constexpr std::size_t kSummaryLength = 65'536;
constexpr std::size_t kLongTextLength = 2'097'152;
constexpr std::size_t kBase64Length = 34'952'536;
const ExpectedBound kExpectedBounds[] = {
    {"get_issue", "issue_id", kId},
    {"search_issues", "query", kQueryLength},
    {"create_issue", "project_short_name", kNameLength},
    {"create_issue", "summary", kSummaryLength},
    {"create_issue", "description", kLongTextLength},
    {"create_issue", "issue_type", kNameLength},
    {"create_issue", "assignee", kNameLength},
    {"update_issue", "issue_id", kId},
    {"update_issue", "summary", kSummaryLength},
    {"update_issue", "description", kLongTextLength},
    {"delete_issue", "issue_id", kId},
    {"apply_command", "issue_id", kId},
    {"apply_command", "command", kCommandLength},
    {"get_issue_activities", "issue_id", kId},
    {"list_issue_custom_fields", "issue_id", kId},
    {"list_issue_attachments", "issue_id", kId},
    {"add_issue_attachment", "issue_id", kId},
    {"add_issue_attachment", "file_path", kPathLength},
    {"add_issue_attachment", "content", kBase64Length},
    {"add_issue_attachment", "filename", kNameLength},
    {"get_issue_attachment", "issue_id", kId},
    {"get_issue_attachment", "attachment_id", kId},
    {"delete_issue_attachment", "issue_id", kId},
    {"delete_issue_attachment", "attachment_id", kId},
    {"get_issue_timeline", "query", kQueryLength},
    {"get_issue_timeline", "issue_ids", kId, 1000},
    {"get_issue_timeline", "start_date_field", kNameLength},
    {"get_issue_timeline", "estimation_field", kNameLength},
    {"get_issue_timeline", "due_date_field", kNameLength},
    {"get_issue_timeline", "assignee_field", kNameLength},
    {"get_issue_timeline", "dependency_link", kNameLength},
    {"get_issue_timeline", "aggregation_link", kNameLength},
    {"link_issues", "issue_id", kId},
    {"link_issues", "link_type", kNameLength},
    {"link_issues", "target_issue_id", kId},
    {"remove_issue_link", "issue_id", kId},
    {"remove_issue_link", "link_type", kNameLength},
    {"remove_issue_link", "target_issue_id", kId},
    {"list_issue_links", "issue_id", kId},
    {"set_issue_schedule", "issue_id", kId},
    {"set_issue_schedule", "start_date", kDateLength},
    {"set_issue_schedule", "due_date", kDateLength},
    {"set_issue_schedule", "start_date_field", kNameLength},
    {"set_issue_schedule", "due_date_field", kNameLength},
    {"list_comments", "issue_id", kId},
    {"add_comment", "issue_id", kId},
    {"add_comment", "text", kLongTextLength},
    {"list_work_items", "issue_id", kId},
    {"add_work_item", "issue_id", kId},
    {"add_work_item", "description", kLongTextLength},
    {"delete_work_item", "issue_id", kId},
    {"delete_work_item", "work_item_id", kId},
    {"get_project", "short_name", kNameLength},
    {"list_project_states", "short_name", kNameLength},
    {"list_project_vcs_processors", "short_name", kNameLength},
    {"list_articles", "project_short_name", kNameLength},
    {"list_articles", "query", kQueryLength},
    {"get_article", "id", kId},
    {"create_article", "project_short_name", kNameLength},
    {"create_article", "summary", kSummaryLength},
    {"create_article", "content", kLongTextLength},
    {"create_article", "parent_id", kId},
    {"update_article", "id", kId},
    {"update_article", "summary", kSummaryLength},
    {"update_article", "content", kLongTextLength},
    {"delete_article", "id", kId},
    {"list_sprints", "board_name", kNameLength},
    {"set_issue_sprint", "issue_id", kId},
    {"set_issue_sprint", "board_name", kNameLength},
    {"set_issue_sprint", "sprint_name", kNameLength},
    {"list_users", "query", kQueryLength},
    {"get_user", "login", kNameLength},
};

TEST(ArgBounds, EveryArgumentHasTheBoundItsMeaningGivesPublishedAndEnforced) {
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& e : kExpectedBounds) {
    const std::string where = fmt::format("{}.{}", e.tool, e.key);
    SCOPED_TRACE(where);
    EXPECT_TRUE(listed.emplace(e.tool, e.key).second) << "listed twice";
    const auto all = tools::catalogue();
    const auto tool = std::find_if(all.begin(), all.end(), [&](const auto& t) { return t.name == e.tool; });
    ASSERT_NE(tool, all.end());
    const Json& schema = *tool->input_schema;
    ASSERT_TRUE(schema["properties"].contains(e.key));
    const Json& property = schema["properties"][e.key];
    const bool list = has_type(property, "array");
    EXPECT_EQ(list, e.items > 0);
    // Published.
    EXPECT_EQ((list ? property["items"] : property).value("maxLength", std::size_t{0}), e.length);
    if (list) {
      EXPECT_EQ(property.value("maxItems", std::size_t{0}), e.items);
    }
    // Enforced: at the bound taken, one character past it refused.
    const std::string_view piece = e.length <= 64 * 1024 ? "\u00e9" : "a";
    EXPECT_NO_THROW(tool->prepare(arguments_with(schema, e.key, repeated(piece, e.length))));
    EXPECT_THROW(tool->prepare(arguments_with(schema, e.key, repeated(piece, e.length + 1))),
                 tools::args::ArgumentTooLong);
    if (list) {
      Json arguments = arguments_with(schema, e.key, "P-1");
      arguments[e.key] = Json::array();
      for (std::size_t i = 0; i < e.items; ++i) arguments[e.key].push_back("P-1");
      EXPECT_NO_THROW(tool->prepare(arguments));
      arguments[e.key].push_back("P-1");
      EXPECT_THROW(tool->prepare(arguments), tools::args::ArgumentTooLong);
    }
  }
  // The table is whole: every text and list of every tool is in it.
  for (const auto& tool : tools::catalogue()) {
    const Json& schema = *tool.input_schema;
    if (!schema.contains("properties")) continue;
    for (const auto& [key, property] : schema["properties"].items()) {
      if (!has_type(property, "string") && !has_type(property, "array")) continue;
      const bool list = has_type(property, "array");
      const Json& text = list ? property["items"] : property;
      EXPECT_TRUE(listed.contains(std::pair<std::string, std::string>(tool.name, key)))
          << "not in the table: {\"" << tool.name << "\", \"" << key << "\", " << text.value("maxLength", 0)
          << (list ? ", " + std::to_string(property.value("maxItems", 0)) : std::string()) << "},";
    }
  }
}

}  // namespace
