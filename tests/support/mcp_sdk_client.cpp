/*
 * Runs Node scripts from tests/peers/mcp_sdk that talk to the MCP server through the MCP SDK. Each
 * run writes its input JSON into a fresh TempDir, passes that file's path on the command line,
 * runs node with base_env of that directory and the peer directory as working directory for at
 * most 120 seconds, and parses standard output as JSON. A non-zero exit throws std::runtime_error
 * with the process's standard error. sdk_unavailable gives tests a reason to skip when node or the
 * SDK package is missing; the run functions dereference find_on_path("node") without checking.
 */
#include "support/mcp_sdk_client.hpp"

#include <filesystem>
#include <stdexcept>

#include "support/build_paths.hpp"
#include "support/fake_tracker.hpp"
#include "support/process_runner.hpp"
#include "support/spawn_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

fs::path sdk_peer_dir() {
  return velmora::testing::source_dir() / "tests/peers/mcp_sdk";
}

// Throws with the tool's name and raw text when the text is not JSON.
nlohmann::ordered_json SdkToolResult::json() const {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const std::exception&) {
    throw std::runtime_error("tool `" + name + "` did not answer JSON: " + text);
  }
}

// nullopt means node is on PATH and the SDK package is installed.
std::optional<std::string> sdk_unavailable() {
  if (!find_on_path("node")) return "node is not installed; skipping the MCP SDK client test";
  if (!fs::exists(sdk_peer_dir() / "node_modules/@modelcontextprotocol/sdk")) {
    return "the MCP SDK is not installed; run scripts/install-test-peers.sh";
  }
  return std::nullopt;
}

SdkRun call_tools_with_sdk(const FakeTracker& tracker, const nlohmann::json& calls) {
  TempDir home;
  write_file(home / "calls.json", calls.dump());
  ProcessOptions p;
  // The script gets the vel binary, the tracker's URL and token, the home directory and the calls
  // file, in that order.
  p.argv = {find_on_path("node")->string(),
            (sdk_peer_dir() / "call_tools.mjs").string(),
            velmora::testing::vel_binary(),
            tracker.base_url(),
            tracker.token(),
            home.path().string(),
            (home / "calls.json").string()};
  p.env = base_env(home);
  p.cwd = sdk_peer_dir();
  p.timeout = std::chrono::seconds(120);
  auto r = run_process(p);
  if (r.exit_code != 0) throw std::runtime_error("the SDK client failed: " + r.err);
  auto report = nlohmann::json::parse(r.out);
  SdkRun run;
  run.stderr_text = report.value("stderr", "");
  // A non-null "failure" in the report throws with the script's captured stderr appended.
  if (report.contains("failure") && !report["failure"].is_null()) {
    throw std::runtime_error("the SDK session failed: " + report["failure"].get<std::string>() + "\n" +
                             run.stderr_text);
  }
  for (const auto& item : report["results"]) {
    SdkToolResult result;
    result.name = item.value("name", "");
    // An integer "code" marks a protocol error with its message; otherwise the item is a tool
    // result with isError and text.
    if (item.contains("code") && item["code"].is_number_integer()) {
      result.code = item["code"].get<int>();
      result.message = item.value("message", "");
    } else {
      result.is_error = item.value("isError", false);
      result.text = item.value("text", "");
    }
    run.results.push_back(std::move(result));
  }
  return run;
}

namespace {

// Shared by both plan-driven scripts; the plan file is the script's only argument.
nlohmann::json run_sdk_script(const char* script, const nlohmann::json& plan) {
  TempDir home;
  write_file(home / "plan.json", plan.dump());
  ProcessOptions p;
  p.argv = {find_on_path("node")->string(), (sdk_peer_dir() / script).string(),
            (home / "plan.json").string()};
  p.env = base_env(home);
  p.cwd = sdk_peer_dir();
  p.timeout = std::chrono::seconds(120);
  auto r = run_process(p);
  if (r.exit_code != 0)
    throw std::runtime_error(std::string("the SDK script ") + script + " failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

}  // namespace

nlohmann::json run_sdk_http_client(const nlohmann::json& plan) {
  return run_sdk_script("http_client.mjs", plan);
}

nlohmann::json run_sdk_oauth_client(const nlohmann::json& plan) {
  return run_sdk_script("oauth_client.mjs", plan);
}

}  // namespace velmora::testing
