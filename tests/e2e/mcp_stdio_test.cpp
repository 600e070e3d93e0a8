// `vel mcp stdio` as MCP clients meet it: spawned with pipes, spoken to in
// newline-delimited JSON-RPC, and driven by the official MCP TypeScript SDK.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/fake_tracker.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/spawn_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using velmora::testing::base_env;
using velmora::testing::FakeTracker;
using velmora::testing::find_on_path;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::ProcessOptions;
using velmora::testing::run_process;
using velmora::testing::TempDir;

// `vel mcp stdio --base-url <base_url>` with a token, for the user at `home`.
ProcessOptions stdio_at(const TempDir& home, const std::string& base_url) {
  ProcessOptions p;
  p.argv = {velmora::testing::vel_binary(), "mcp", "stdio", "--base-url", base_url};
  p.env = base_env(home);
  // A fixed token for tests that never reach a tracker. Tests using FakeTracker overwrite it with
  // tracker.token().
  p.env["YOUTRACK_TOKEN"] = "t";
  return p;
}

// The handshake lines of a client.
const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// Parses each stdout line on its own. Json::parse throws on any line that is not JSON, so stray
// output fails the test.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

TEST(McpStdio, InputEndingBeforeInitializeExplainsAndFails) {
  TempDir home;
  FakeTracker tracker;
  ProcessOptions p;
  // stdin_bytes is left empty and no --base-url is passed. The URL and token come from the
  // environment instead.
  p.argv = {velmora::testing::vel_binary(), "mcp", "stdio"};
  p.env = base_env(home);
  p.env["YOUTRACK_BASE_URL"] = tracker.base_url();
  p.env["YOUTRACK_TOKEN"] = tracker.token();
  auto r = run_process(p);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no MCP client is attached to stdin"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: connection closed: initialize request"), std::string::npos) << r.err;
  // The server must not contact the tracker before a client has initialized.
  EXPECT_TRUE(tracker.requests().empty());
}

TEST(McpStdio, AnswersOneLinePerMessageAndEndsWhenTheClientCloses) {
  TempDir home;
  // No message here reaches the tracker: initialize, a bad line and tools/list are all answered
  // locally.
  auto p = stdio_at(home, "http://127.0.0.1:9");
  // A non-JSON line between valid messages must get an error answer without ending the session.
  p.stdin_bytes =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "this is not json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  auto r = run_process(p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> lines;
  std::stringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
  // Three answers: initialize, the parse error (-32700 in JSON-RPC) and tools/list. The
  // initialized notification gets no reply.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["result"]["serverInfo"]["name"], "velmora-mcp");
  EXPECT_EQ(lines[1]["error"]["code"], -32700);
  EXPECT_EQ(lines[2]["result"]["tools"].size(), 38u);
  for (const auto& tool : lines[2]["result"]["tools"]) {
    if (tool["name"] == "add_issue_attachment") {
      EXPECT_NE(tool["description"].get<std::string>().find("`file_path` (a local path)"), std::string::npos);
    }
  }
  EXPECT_NE(r.err.find("starting velmora-mcp on stdio"), std::string::npos) << r.err;
  // The bad line is answered on stdout; nothing marked as an error reaches stderr, and the exit
  // code is 0 once stdin closes.
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
}

// A tracker answer nested 70,000 levels deep fails that one call, and a
// message nested as deep gets a parse error; the session answers the rest.
TEST(McpStdio, DeeplyNestedJsonFailsOneCallAndTheSessionGoesOn) {
  TempDir home;
  FakeTracker tracker;
  // 70,000 opening and 70,000 closing brackets, 140,000 bytes in all.
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  tracker.with_state([&](velmora::testing::TrackerState& s) {
    s.add_project("ABC");
    s.add_issue("ABC", "Deep");
    s.add_issue("ABC", "Plain");
    // Only ABC-1 carries the deep value, so only the get_issue call for ABC-1 meets it.
    s.issue("ABC-1")->raw_custom_fields =
        R"([{"name":"Notes","$type":"SimpleIssueCustomField","value":)" + deep + "}]";
  });
  auto p = stdio_at(home, tracker.base_url());
  p.env["YOUTRACK_TOKEN"] = tracker.token();
  auto call = [](int id, const std::string& issue) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"get_issue","arguments":{"issue_id":")" + issue +
           R"("}}})" + "\n";
  };
  p.stdin_bytes =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n" +
      call(2, "ABC-1") + R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":)" + deep + "}}\n" +
      call(4, "ABC-2");
  auto r = run_process(p);
  // A crash shows up as a signal rather than an exit code. stderr is cut to 1,000 bytes to keep
  // the failure readable.
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.err.substr(0, 1000);
  std::map<std::string, Json> answers;  // by id, "null" for the parse error
  std::stringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    const Json answer = Json::parse(line);
    // Answers are keyed by their dumped id, so the order of replies does not matter. A repeated id
    // would overwrite an entry, and the size check below would catch it.
    answers[answer["id"].dump()] = answer;
  }
  ASSERT_EQ(answers.size(), 4u) << r.out.substr(0, 1000);
  EXPECT_NE(answers["2"].dump().find("recursion limit exceeded"), std::string::npos) << answers["2"];
  EXPECT_EQ(answers["null"]["error"]["code"], -32700);
  ASSERT_TRUE(answers["4"].contains("result")) << answers["4"];
  EXPECT_EQ(answers["4"]["result"]["isError"], false) << answers["4"];
  // ABC-2 is answered normally after both failures.
  EXPECT_NE(answers["4"]["result"]["content"][0]["text"].get<std::string>().find("Plain"), std::string::npos);
}

TEST(McpStdio, CredentialsMissingEverywhereFail) {
  TempDir home;
  // The token is set, but the base URL does not parse, so startup fails before any session begins.
  auto p = stdio_at(home, "not a url");
  auto r = run_process(p);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: YouTrack base URL is not a valid URL: not a url"), std::string::npos) << r.err;
}

TEST(McpStdio, OfficialTypeScriptSdkClientConnectsListsAndCalls) {
  if (auto why = velmora::testing::sdk_unavailable()) SKIP_WITHOUT_PEER(*why);
  const auto node = find_on_path("node");
  const fs::path peer = velmora::testing::sdk_peer_dir();
  TempDir home;
  FakeTracker tracker;
  ProcessOptions p;
  // The Node script starts vel itself with the tracker URL, token and HOME, and prints one JSON
  // report on stdout.
  p.argv = {node->string(),
            (peer / "stdio_client.mjs").string(),
            velmora::testing::vel_binary(),
            tracker.base_url(),
            tracker.token(),
            home.path().string()};
  p.env = base_env(home);
  p.cwd = peer;
  // The timeout is raised to 60 seconds to leave room for Node and the SDK to start.
  p.timeout = std::chrono::seconds(60);
  auto r = run_process(p);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto report = Json::parse(r.out);
  // The script reports its own failures in "failure", with the server's stderr alongside.
  ASSERT_FALSE(report.contains("failure")) << report["failure"] << "\n" << report["stderr"];
  EXPECT_EQ(report["server"], Json::parse(R"({"name":"velmora-mcp","version":"0.2.2"})"));
  EXPECT_TRUE(report["capabilities"].contains("tools"));
  EXPECT_EQ(report["instructionsLength"], 400);
  ASSERT_EQ(report["tools"].size(), 38u);
  EXPECT_EQ(report["tools"][0], "add_comment");
  EXPECT_EQ(report["tools"][37], "update_issue");
  EXPECT_EQ(report["getIssueSchema"]["required"], Json::parse(R"(["issue_id"])"));
  EXPECT_EQ(report["missingArgument"]["isError"], true);
  // A missing argument comes back as a tool result with isError set, not as a JSON-RPC error.
  EXPECT_EQ(report["missingArgument"]["text"], "failed to deserialize parameters: missing field `issue_id`");
  // An unknown tool is a JSON-RPC error with code -32602.
  EXPECT_EQ(report["unknownTool"]["code"], -32602);
  EXPECT_EQ(report["calls"]["list_boards"]["isError"], false) << report["calls"]["list_boards"];
  EXPECT_EQ(report["calls"]["list_boards"]["text"], "[]");
  // The fake tracker has no DEMO-1: the tracker's 404 comes back as an internal error.
  EXPECT_EQ(report["calls"]["get_issue"]["code"], -32603) << report["calls"]["get_issue"];
  EXPECT_NE(report["calls"]["get_issue"]["message"].get<std::string>().find("HTTP 404 from "),
            std::string::npos)
      << report["calls"]["get_issue"];
  EXPECT_NE(report["stderr"].get<std::string>().find("tool call started"), std::string::npos)
      << report["stderr"];
}

TEST(McpStdio, SdkDriverCallsToolsInOrderInOneSession) {
  if (auto why = velmora::testing::sdk_unavailable()) SKIP_WITHOUT_PEER(*why);
  FakeTracker tracker;
  auto run =
      velmora::testing::call_tools_with_sdk(tracker, Json::parse(R"([{"name":"get_issue","arguments":{}},
                              {"name":"get_issue","arguments":{"issue_id":7}},
                              {"name":"no_such_tool"}])"));
  ASSERT_EQ(run.results.size(), 3u);
  EXPECT_TRUE(run.results[0].is_error);
  EXPECT_EQ(run.results[0].text, "failed to deserialize parameters: missing field `issue_id`");
  EXPECT_TRUE(run.results[1].is_error);
  // An integer given for issue_id fails to deserialize. Only the start of the message is pinned
  // down.
  EXPECT_EQ(run.results[1].text.rfind("failed to deserialize parameters: invalid type: integer `7`", 0), 0u)
      << run.results[1].text;
  EXPECT_EQ(run.results[2].code, -32602);
}

TEST(McpStdio, ACancelledCallIsNotAnsweredWhileALaterCallIs) {
  std::mutex mutex;
  std::condition_variable arrived;
  // Set by the P-2 handler and read by the P-1 handler, always under the mutex.
  bool later_call_reached_tracker = false;
  TempDir home;
  FakeTracker tracker;
  tracker.with_state([](velmora::testing::TrackerState& s) {
    s.add_project("P");
    s.add_issue("P", "slow");
    s.add_issue("P", "fast");
  });
  // Whether the cancelled call has started when its cancellation is read
  // depends on the workers; either way the client gets no answer. If it has
  // started, its read is held until the later call's read arrives: the server
  // reads its input in order, so by then it has taken in the cancellation.
  tracker.route("GET", "/api/issues/P-1/attachments", [&](const HttpRequest&) {
    std::unique_lock lock(mutex);
    // The wait is bounded at 20 seconds so the test cannot hang if the later call never reaches
    // the tracker. The predicate guards against spurious wakeups.
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return later_call_reached_tracker; });
    return HttpResponse::json(200, Json::array());
  });
  tracker.route("GET", "/api/issues/P-2/attachments", [&](const HttpRequest&) {
    {
      // The flag is set under the lock, then notify_all runs after it is released.
      std::lock_guard lock(mutex);
      later_call_reached_tracker = true;
    }
    arrived.notify_all();
    return HttpResponse::json(200, Json::array());
  });
  auto p = stdio_at(home, tracker.base_url());
  p.env["YOUTRACK_TOKEN"] = tracker.token();
  // The cancellation arrives after call 2 and before call 3 in the same input.
  p.stdin_bytes =
      kHandshake +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_issue_attachments","arguments":{"issue_id":"P-1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"user pressed stop"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_issue_attachments","arguments":{"issue_id":"P-2"}}})"
      "\n";
  auto r = run_process(p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  // Only two answers come back: initialize (id 1) and call 3. Call 2 is never answered.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["id"], 3);
  EXPECT_EQ(lines[1]["result"]["content"][0]["text"], "[]");
}

TEST(McpStdio, ALineOverTheLongestCallIsRefusedAndTheSessionGoesOn) {
  // A ping padded to one byte over the limit, the longest message a tool
  // call within its bounds takes; the limit itself is checked in the
  // transport's own tests, where it can be small.
  const std::string head = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  // The whole line is (35 << 20) + 1 = 36,700,161 bytes, one over the 36,700,160 in the error. The
  // padding is that total minus the lengths of head and tail.
  const std::string oversized =
      head + std::string((std::size_t{35} << 20U) + 1 - head.size() - tail.size(), 'x') + tail;
  TempDir home;
  auto p = stdio_at(home, "http://127.0.0.1:9");
  p.stdin_bytes = kHandshake + oversized + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n";
  auto r = run_process(p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out.substr(0, 2000);
  // A line that is too long is refused with -32600 and id null, since its id is never read.
  EXPECT_EQ(lines[1], Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,
      "message":"Invalid Request: a message line may be at most 36700160 bytes (35 MiB) long"}})"));
  // The ping after it still gets its empty result, so the session goes on.
  EXPECT_EQ(lines[2], Json::parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
}

TEST(McpStdio, ToolArgumentsCannotForgeLogLines) {
  TempDir home;
  FakeTracker tracker;
  // One call for each line separator, C0 and Unicode, before a made-up line
  // start, with terminal sequences after it.
  const std::string start = "2026-01-01T00:00:00.000000Z ERROR forged line";
  struct Forged {
    std::string separator;
    std::string shown;  // in a text line
  };
  // The separators are LF, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR and 0x1c. `shown` is the
  // escaped form expected in text log lines.
  const Forged rows[] = {
      {"\n", "\\n"},           {"\u0085", "\\u{85}"}, {"\u2028", "\\u{2028}"},
      {"\u2029", "\\u{2029}"}, {"\x1c", "\\u{1c}"},
  };
  std::string calls;
  int id = 1;
  for (const Forged& row : rows) {
    const Json call = {{"jsonrpc", "2.0"},
                       {"id", ++id},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "search_issues"},
                         {"arguments", {{"query", "x" + row.separator + start + "\x1b[2J\x7f"}}}}}};
    calls += call.dump() + "\n";
  }
  // The same calls run twice, once with text logs and once with JSON logs.
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    auto p = stdio_at(home, tracker.base_url());
    p.env["YOUTRACK_TOKEN"] = tracker.token();
    p.env["LOG_FORMAT"] = format;
    p.stdin_bytes = kHandshake + calls;
    auto r = run_process(p);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // No raw ESC byte may reach stderr in either format.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    std::vector<std::string> args;
    std::stringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("tool call started") == std::string::npos) continue;
      // In JSON logs, fields.args holds the argument text decoded. In text logs, the whole line is
      // kept and searched below.
      args.push_back(format == "json" ? Json::parse(line)["fields"]["args"].get<std::string>() : line);
    }
    EXPECT_EQ(args.size(), std::size(rows)) << r.err;
    for (const Forged& row : rows) {
      SCOPED_TRACE(row.shown);
      // In neither format may a raw separator be followed directly by the made-up start, so it can
      // never begin a line of its own.
      EXPECT_EQ(r.err.find(row.separator + start), std::string::npos) << r.err;
      const std::string query = "x" + row.separator + start + "\x1b[2J\x7f";
      const std::string shown = "args=query=x" + row.shown + start + "\\u{1b}[2J\\u{7f}";
      // Exactly one logged call matches each row: in JSON the decoded args equal the query, in
      // text the line holds its escaped form.
      EXPECT_EQ(std::count_if(args.begin(), args.end(),
                              [&](const std::string& seen) {
                                return format == "json" ? seen == "query=" + query
                                                        : seen.find(shown) != std::string::npos;
                              }),
                1)
          << r.err;
    }
  }
}

}  // namespace
