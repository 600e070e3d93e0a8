// An empty id never reaches the tracker: in a request path it would name
// the collection instead of an issue ("/api/issues/" is where a POST creates
// one). Commands and tools refuse it before anything is sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/tracker_cli.hpp"
#include "support/build_paths.hpp"
#include "support/spawn_env.hpp"

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;

// Adds nothing to IssueE2E; both tests use its fake tracker, its home folder and its vel() and
// sent() helpers.
class EmptyId : public IssueE2E {};

TEST_F(EmptyId, CommandsRefuseItAndSendNothing) {
  // Each command puts the empty string where one id goes, including the second id of `attachment
  // remove` and `work delete`, whose first id ABC-1 is valid, so the check covers every id
  // argument and not just the first.
  const std::vector<std::vector<std::string>> commands = {
      {"issue", "update", "", "--summary", "x"},
      {"issue", "delete", "", "--yes"},
      {"issue", "comment", "", "hello"},
      {"issue", "inspect", ""},
      {"issue", "attachment", "remove", "ABC-1", ""},
      {"work", "add", "", "30", "done"},
      {"work", "delete", "ABC-1", "", "--yes"},
      {"open", ""},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = vel(args);
    // The refusal is exit code 1 with the message on stderr; r.out is streamed only to explain a
    // failing expectation.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("an empty id cannot be used in a request path"));
  }
  // Checked once, after all eight commands: an empty sent() means none of them reached the
  // tracker.
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(EmptyId, ToolsRefuseItAndSendNothing) {
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"update_issue", {{"issue_id", ""}, {"summary", "x"}}},
      {"delete_issue", {{"issue_id", ""}}},
      {"add_comment", {{"issue_id", ""}, {"text", "hello"}}},
      {"get_issue", {{"issue_id", ""}}},
      {"delete_issue_attachment", {{"issue_id", "ABC-1"}, {"attachment_id", ""}}},
      {"delete_article", {{"id", ""}}},
  };
  // The MCP session has to open with initialize and the initialized notification before any
  // tools/call, so these two lines start the stdin stream and each call is appended after them as
  // one JSON line.
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Ids start at 1 so that answer ids 1 to 6 map back to calls[0] to calls[5]; id 0 belongs to
    // initialize.
    nlohmann::json call = {{"jsonrpc", "2.0"},
                           {"id", i + 1},
                           {"method", "tools/call"},
                           {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}};
    input += call.dump() + "\n";
  }
  ProcessOptions options;
  options.argv = {velmora::testing::vel_binary(), "mcp", "stdio", "--base-url", tracker.base_url()};
  options.env = base_env(home);
  options.env["YOUTRACK_TOKEN"] = tracker.token();
  options.stdin_bytes = input;
  auto r = run_process(options);
  // The server process itself exits 0; each refusal shows up only inside the answer to its own
  // call.
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Answers are keyed by id, so the checks below do not depend on the order of output lines; the
  // initialize answer lands at key 0 and is never read.
  std::map<int, nlohmann::json> answers;
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto answer = nlohmann::json::parse(line);
    answers[answer["id"].get<int>()] = answer;
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    const auto& answer = answers[static_cast<int>(i + 1)];
    // A tool failure is either an error result or a JSON-RPC error.
    const std::string text = answer.contains("error")
                                 ? answer["error"]["message"].get<std::string>()
                                 : answer["result"]["content"][0]["text"].get<std::string>();
    EXPECT_THAT(text, HasSubstr("an empty id cannot be used in a request path")) << answer;
  }
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::testing
