#pragma once
// Drives the real `vel mcp stdio` with the official MCP TypeScript SDK client
// (tests/peers/mcp_sdk) against a tracker, calling tools in order in one
// session, the way an assistant does; and runs the SDK's streamable HTTP
// client against an MCP service.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

class FakeTracker;

struct SdkToolResult {
  std::string name;
  // A tool result: whether it is an error result and its first text.
  bool is_error = false;
  std::string text;
  // A JSON-RPC error answer instead of a result.
  std::optional<int> code;
  std::string message;

  // `text` parsed as JSON (fails the calling test when it is not JSON).
  nlohmann::ordered_json json() const;
};

struct SdkRun {
  std::vector<SdkToolResult> results;
  std::string stderr_text;  // what `vel mcp stdio` logged
};

// The folder of the SDK peer's scripts and node_modules.
std::filesystem::path sdk_peer_dir();

// Why the SDK peer cannot run here (node or the SDK missing), or nullopt.
// Tests skip with this reason.
std::optional<std::string> sdk_unavailable();

// Calls each {"name", "arguments"} of `calls` through one SDK session to the
// built `vel mcp stdio` configured for `tracker`. Throws std::runtime_error
// when the session itself fails (not when a tool call fails).
SdkRun call_tools_with_sdk(const FakeTracker& tracker, const nlohmann::json& calls);

// Runs tests/peers/mcp_sdk/http_client.mjs with `plan` (its modes and report
// are described there) and returns the report. Throws std::runtime_error
// when the script itself fails; a failed session is the report's "failure".
nlohmann::json run_sdk_http_client(const nlohmann::json& plan);

// Runs tests/peers/mcp_sdk/oauth_client.mjs (the SDK's OAuth client with a
// played browser; plan and report are described there) the same way.
nlohmann::json run_sdk_oauth_client(const nlohmann::json& plan);

}  // namespace velmora::testing
