#pragma once
// The MCP error record: what a failed tool call or a refused request sends
// back as the `error` member of a JSON-RPC response.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velmora_mcp::error {

// JSON-RPC error codes used by the server.
inline constexpr std::int32_t parse_error_code = -32700;
inline constexpr std::int32_t invalid_request_code = -32600;
inline constexpr std::int32_t method_not_found_code = -32601;
inline constexpr std::int32_t invalid_params_code = -32602;
inline constexpr std::int32_t internal_error_code = -32603;

struct McpError {
  std::int32_t code = internal_error_code;
  std::string message;
  std::optional<nlohmann::ordered_json> data;  // never set by our own errors

  // The `error` member of a JSON-RPC response: code, message (and data).
  nlohmann::ordered_json to_json() const;
};

// -32603 with the error's own display text, nothing added: no prefix, no
// context, no nested causes.
McpError internal_error(const std::exception& e);

// -32602 with the message unchanged.
McpError invalid_params(std::string message);

// -32600 with the message unchanged.
McpError invalid_request(std::string message);

// Thrown by a tool body (or the client resolution) to end the call with a
// specific MCP error record. Any other exception a body throws becomes
// `internal_error` of it.
class ToolError : public velmora::Failure {
 public:
  explicit ToolError(McpError error) : velmora::Failure(error.message), error_(std::move(error)) {}
  const McpError& error() const noexcept { return error_; }

 private:
  McpError error_;
};

}  // namespace velmora_mcp::error
