// `vel mcp stdio` driven by the MCP inspector's command-line mode, its
// published input schemas checked by ajv against the JSON Schema 2020-12
// meta-schema, and how a launch without a client or with Ctrl+C ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/fake_tracker.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/spawn_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using velmora::testing::base_env;
using velmora::testing::FakeTracker;
using velmora::testing::find_on_path;
using velmora::testing::inherited_path;
using velmora::testing::ProcessOptions;
using velmora::testing::ProcessResult;
using velmora::testing::run_process;
using velmora::testing::TempDir;
using velmora::testing::TrackerState;

// The peer folder must hold the inspector's command-line package and ajv under node_modules, which
// SetUp checks, and also validate_schemas.mjs, which the schema test runs from here.
const fs::path inspector_peer = velmora::testing::source_dir() / "tests/peers/mcp_inspector";

// Each test gets its own temporary home and fake tracker, so tracker requests counted in one test
// never include another test's calls.
class McpInspector : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = find_on_path("node");
    // A missing node or missing peer package goes to SKIP_WITHOUT_PEER, so the test never tries to
    // run a program that is not there.
    if (!node_) SKIP_WITHOUT_PEER("node is not installed");
    if (!fs::exists(inspector_peer / "node_modules/@modelcontextprotocol/inspector-cli") ||
        !fs::exists(inspector_peer / "node_modules/ajv")) {
      SKIP_WITHOUT_PEER("the MCP inspector peer is not installed; run scripts/install-test-peers.sh");
    }
    // This is the only link type the tracker holds, so list_link_types returns exactly this one
    // entry, with directed true in the answer.
    tracker_.with_state([](TrackerState& s) { s.add_link_type("Depend", "depends on", "is required for"); });
  }

  // The inspector's command-line mode against `vel mcp stdio`.
  ProcessResult inspect(const std::vector<std::string>& options) {
    ProcessOptions p;
    p.argv = {node_->string(),
              (inspector_peer / "node_modules/@modelcontextprotocol/inspector-cli/build/cli.js").string(),
              "--cli",
              velmora::testing::vel_binary(),
              "mcp",
              "stdio"};
    // Caller options such as --method and --tool-name come last, after the server command `vel mcp
    // stdio`.
    p.argv.insert(p.argv.end(), options.begin(), options.end());
    p.env = base_env(home_);
    // The launched server finds the fake tracker only through these two variables, added on top of
    // the base environment for the temporary home.
    p.env["YOUTRACK_BASE_URL"] = tracker_.base_url();
    p.env["YOUTRACK_TOKEN"] = tracker_.token();
    // The inspector finds its own package.json relative to the working
    // directory: run it from its build folder.
    p.cwd = inspector_peer / "node_modules/@modelcontextprotocol/inspector-cli/build";
    p.timeout = std::chrono::seconds(90);
    return run_process(p);
  }

  std::optional<fs::path> node_;
  TempDir home_;
  FakeTracker tracker_;
};

TEST_F(McpInspector, ListsTheToolsWithSchemasThatAjvAccepts) {
  auto listed = inspect({"--method", "tools/list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json tools = Json::parse(listed.out);
  // The count of 38 must also match report["checked"] below, so every listed tool's input schema
  // is validated.
  ASSERT_EQ(tools["tools"].size(), 38u);
  EXPECT_EQ(tools["tools"][0]["name"], "add_comment");

  const fs::path file = home_ / "tools.json";
  std::ofstream(file) << listed.out;
  ProcessOptions p;
  p.argv = {node_->string(), (inspector_peer / "validate_schemas.mjs").string(), file.string()};
  // Only PATH is passed, so the validator sees none of the tracker settings or the temporary home.
  p.env = {{"PATH", inherited_path()}};
  p.cwd = inspector_peer;
  auto checked = run_process(p);
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  EXPECT_EQ(report["checked"], 38);
  EXPECT_EQ(report["problems"], Json::array()) << report.dump(2);
}

TEST_F(McpInspector, CallsAToolThroughTheTracker) {
  auto called = inspect({"--method", "tools/call", "--tool-name", "list_link_types"});
  ASSERT_EQ(called.exit_code, 0) << called.err;
  const Json result = Json::parse(called.out);
  // value() treats a missing isError as false, so only an explicit true fails here.
  EXPECT_NE(result.value("isError", false), true) << called.out;
  // The tool returns its data as JSON text inside the first content item, so that text is parsed a
  // second time.
  const Json types = Json::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(
      types.dump(),
      R"([{"name":"Depend","sourceToTarget":"depends on","targetToSource":"is required for","directed":true}])");
  // Exactly one GET shows the answer came from the tracker in a single request.
  EXPECT_EQ(tracker_.requests("GET", "/api/issueLinkTypes").size(), 1u);
}

// Reads from `fd` until `needle` shows up or the deadline passes.
bool read_until(int fd, std::string& seen, std::string_view needle, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    // A poll that times out or is interrupted loops back to the deadline check instead of reading.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 means every writer closed the pipe; no more data can arrive, so the result is
    // whatever was already seen.
    if (n <= 0) return seen.find(needle) != std::string::npos;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(McpStdioLaunch, StdinFromDevNullExplainsThatNoClientIsAttached) {
  TempDir home;
  ProcessOptions p;
  // The shell makes vel's stdin /dev/null, so it is not a terminal and reaches EOF at once; "$0"
  // is the binary given after the script.
  p.argv = {"/bin/sh", "-c", "exec \"$0\" mcp stdio </dev/null", velmora::testing::vel_binary()};
  p.env = base_env(home);
  p.env["YOUTRACK_BASE_URL"] = "http://127.0.0.1:9";
  p.env["YOUTRACK_TOKEN"] = "t";
  auto r = run_process(p);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find("no MCP client is attached to stdin: the stdio transport reached EOF before receiving the "
                 "JSON-RPC `initialize` request, so the handshake never began."),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error: connection closed: initialize request"), std::string::npos) << r.err;
  // Stdin is /dev/null, not a tty, so the message for a terminal on stdin must not appear.
  EXPECT_EQ(r.err.find("stdin is a terminal"), std::string::npos) << r.err;
}

// Raw pipes and fork are used because the test must write, read partial output and signal while
// the process runs.
TEST(McpStdioLaunch, CtrlCAfterTheHandshakeEndsCleanly) {
  TempDir home;
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  // These strings are built before the fork, so the child only takes their c_str pointers before
  // execve.
  const std::string home_env = "HOME=" + home.path().string();
  const std::string xdg_env = "XDG_CONFIG_HOME=" + (home / ".config").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child keeps only descriptors 0 to 2. A copy of in[1] left in the child would keep its
    // own stdin from ever reaching EOF.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    const char* argv[] = {velmora::testing::vel_binary(), "mcp",  "stdio", "--base-url",
                          "http://127.0.0.1:9",           nullptr};
    // The environment carries no PATH or tracker URL: the URL comes by --base-url and points at
    // port 9.
    const char* envp[] = {home_env.c_str(), xdg_env.c_str(), "YOUTRACK_TOKEN=t", "NO_COLOR=1", nullptr};
    ::execve(velmora::testing::vel_binary(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Both messages are newline-delimited JSON-RPC. Only the initialize request, with id 1, gets an
  // answer.
  const std::string handshake =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  ASSERT_EQ(::write(in[1], handshake.data(), handshake.size()), static_cast<ssize_t>(handshake.size()));
  std::string stdout_seen;
  // The first newline on stdout ends the initialize answer.
  const bool answered = read_until(out[0], stdout_seen, "\n", std::chrono::seconds(30));
  // The initialized notification has no answer; give the reader a moment to
  // take it before the interrupt arrives.
  std::string stderr_seen;
  // Whether the start-up line arrived is not checked; this wait only paces the interrupt.
  read_until(err[0], stderr_seen, "starting velmora-mcp on stdio", std::chrono::seconds(5));
  ::usleep(200'000);
  ::kill(pid, SIGINT);
  read_until(err[0], stderr_seen, "received shutdown signal, exiting", std::chrono::seconds(30));
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {in[1], out[0], err[0]}) ::close(fd);
  ASSERT_TRUE(answered) << stderr_seen;
  EXPECT_EQ(Json::parse(stdout_seen.substr(0, stdout_seen.find('\n')))["result"]["serverInfo"]["name"],
            "velmora-mcp");
  // If the process is killed by SIGINT, the test fails here and prints the signal number.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << stderr_seen;
  EXPECT_NE(stderr_seen.find("received shutdown signal, exiting"), std::string::npos) << stderr_seen;
  EXPECT_EQ(stderr_seen.find("Error:"), std::string::npos) << stderr_seen;
}

}  // namespace
