#pragma once
// One MCP session over any transport: JSON-RPC 2.0 message checks, the
// initialize handshake with protocol version negotiation, and the dispatch of
// requests to the handler. A transport feeds it the messages it receives and
// sends back what it returns.
//
// Thread safety: `handle` may run concurrently for requests of a running
// session (tool calls on a worker pool). Lifecycle messages (initialize and
// notifications) must be handled in arrival order, which the transports do by
// handling them on their reader.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_mcp/server.hpp"

namespace velmora_mcp::server {

// Protocol versions this server speaks, oldest first; the last is preferred.
extern const std::vector<std::string_view> supported_protocol_versions;

// The version to answer an initialize request with: the client's when we
// speak it, else our latest (the client then decides whether to go on).
std::string_view negotiate_protocol_version(std::string_view requested);

// A JSON-RPC 2.0 success or error response.
Json make_response(const Json& id, Json result);
Json make_error_response(const Json& id, const error::McpError& error);

// Parses one message text. A text that is not JSON, or is nested deeper
// than the JSON reader's cap, yields nothing; the transport answers it with
// `parse_error_response()`.
std::optional<Json> parse_message(std::string_view text);
Json parse_error_response();

class Session {
 public:
  enum class Phase { awaiting_initialize, awaiting_initialized, running };

  explicit Session(std::shared_ptr<const VelmoraMcpServer> server);

  // Handles one message; returns the response to send, if any (requests get
  // exactly one, notifications and responses none).
  std::optional<Json> handle(const Json& message, const RequestContext& ctx);

  // Whether a message must be handled in arrival order on the transport's
  // reader (lifecycle messages) rather than on a worker.
  static bool is_lifecycle(const Json& message);

  Phase phase() const { return phase_.load(); }
  std::string negotiated_version() const;

 private:
  Json handle_request(const Json& id, const std::string& method, const Json* params,
                      const RequestContext& ctx);
  void handle_notification(const std::string& method);
  Json initialize(const Json& id, const Json* params);
  Json call_tool(const Json& id, const Json* params, const RequestContext& ctx);

  std::shared_ptr<const VelmoraMcpServer> server_;
  std::atomic<Phase> phase_{Phase::awaiting_initialize};
  std::string negotiated_version_;  // written once by initialize, before phase_ moves on
};

}  // namespace velmora_mcp::server
