// Every tool argument is bounded by what it means: the bound is in the
// published schema, a value past it is refused before any work, and the
// longest values that pass keep every request line the tracker gets within
// what front ends accept.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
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

TEST(ArgBounds, TextsAreAsLongAsAnyMessageMayBe) {
  // A text is never refused that some transport could carry before.
  EXPECT_GE(bounds::kText.length, velmora_mcp::web::kMcpBodyLimit);
  EXPECT_GE(bounds::kText.length, velmora_mcp::StdioOptions{}.max_line_bytes);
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
