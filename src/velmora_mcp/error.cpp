/*
 * Builds JSON-RPC error records for the MCP server: three helpers fill in a fixed code and a
 * message, and to_json turns a record into the response's error member.
 */
#include "velmora_mcp/error.hpp"

#include "common/error.hpp"

namespace velmora_mcp::error {

nlohmann::ordered_json McpError::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code;
  j["message"] = message;
  // The data member appears only when set; otherwise the object holds just code and message.
  if (data) j["data"] = *data;
  return j;
}

McpError internal_error(const std::exception& e) {
  return McpError{internal_error_code, std::string(velmora::message_of(e)), std::nullopt};
}

McpError invalid_params(std::string message) {
  return McpError{invalid_params_code, std::move(message), std::nullopt};
}

McpError invalid_request(std::string message) {
  return McpError{invalid_request_code, std::move(message), std::nullopt};
}

}  // namespace velmora_mcp::error
