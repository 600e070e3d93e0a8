#pragma once
// The MCP server handler: server information, the tool catalogue, tool lookup
// and tool calls with their log frame. It knows nothing of JSON-RPC framing or
// transports (see session.hpp and stdio.hpp), so the stdio transport and the
// streamable HTTP transport drive the same handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "velmora_mcp/config.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/tools/tool.hpp"

namespace velmora_mcp::web {
struct AppState;
}
namespace velmora_mcp::web::auth_mw {
struct Principal;
}

namespace velmora_mcp::server {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view server_name = "velmora-mcp";
inline constexpr std::string_view server_version = "0.2.2";
inline constexpr std::string_view protocol_version = "2025-11-25";
extern const std::string_view instructions;

// What the transport knows about the request that carried an MCP message.
struct RequestContext {
  // The authenticated caller (HTTP service, set by the bearer check); null
  // over stdio.
  std::shared_ptr<const web::auth_mw::Principal> principal;
  // Where the request's tool call notes what it created or changed; null
  // when no one asks.
  std::shared_ptr<tools::Changes> changes;
};

// Where tool calls get their tracker client.
class ClientSource {
 public:
  // Finds the client for one call. Runs inside the call's tool span: it
  // records the span's `user` field. Fails by throwing error::ToolError.
  using Resolver = std::function<tools::ClientHandle(const RequestContext&, velmora::log::Span& span)>;

  // Stdio: every call of the session uses this one client.
  static ClientSource single(tools::ClientHandle client);
  // HTTP service: each call resolves a client for the caller of its request.
  // Tools may not touch the server's files in this mode.
  static ClientSource per_user(Resolver resolver);
  // HTTP service: each call gets a new client for the request's principal
  // from the shared state (AppState::client_for_user). Without a principal
  // the call fails with -32600 "no authenticated principal on the request";
  // a failed resolution with -32603 "resolving user client: {}" holding the
  // failure's outermost text only.
  static ClientSource per_user(std::shared_ptr<const web::AppState> state);

  tools::ClientHandle resolve(const RequestContext& ctx, velmora::log::Span& span) const;
  bool local_files_allowed() const { return local_files_allowed_; }

 private:
  ClientSource(Resolver resolver, bool local_files_allowed)
      : resolver_(std::move(resolver)), local_files_allowed_(local_files_allowed) {}
  Resolver resolver_;
  bool local_files_allowed_;
};

// A successful tools/call result: one text item, and whether it reports an
// error (unreadable arguments) rather than an answer. A result cut to fit
// one answer carries a second text item, the note of what was cut
// (`tools::util::CutNotes`); the first stays the tool's JSON.
struct ToolResult {
  std::string text;
  bool is_error = false;
  std::string cut_note = {};

  Json to_json() const&;
  // The same, taking the text rather than copying it.
  Json to_json() &&;
};

using CallOutcome = std::variant<ToolResult, error::McpError>;

class VelmoraMcpServer {
 public:
  // A handler over the given tools (default: the whole catalogue).
  explicit VelmoraMcpServer(ClientSource source);
  VelmoraMcpServer(ClientSource source, std::vector<tools::Tool> tools);

  // Stdio mode: one tracker client, built from the settings, shared by every
  // call of the session. Sends nothing to the tracker.
  static std::shared_ptr<VelmoraMcpServer> for_stdio(const config::Config& config);

  // HTTP service: the handler of one MCP session, over the whole catalogue,
  // resolving each call's client for its caller from the shared state.
  // Resolves nothing itself.
  static std::shared_ptr<VelmoraMcpServer> per_user(std::shared_ptr<const web::AppState> state);

  // The initialize result, answering with the given (negotiated) protocol version.
  Json get_info(std::string_view negotiated_version = protocol_version) const;

  // The tools/list result: every tool sorted by name, in one page.
  Json list_tools() const;

  // The named tool, or null.
  const tools::Tool* get_tool(std::string_view name) const;

  // tools/call. `arguments` is the call's arguments object (null when absent).
  CallOutcome call_tool(std::string_view name, const Json* arguments, const RequestContext& ctx) const;

  // The frame of one tool call: span "tool", client resolution, "tool call
  // started/succeeded/failed" events, and the mapping of a failure to an MCP
  // error record.
  CallOutcome run_tool(const tools::Tool& tool, tools::PreparedCall call, const RequestContext& ctx) const;

  const ClientSource& source() const { return source_; }

 private:
  ClientSource source_;
  std::vector<tools::Tool> tools_;  // sorted by name
};

// The tool descriptor as tools/list shows it: name, description, inputSchema.
// A server without local files (the HTTP service) shows their own description
// for the tools that read them.
Json descriptor_json(const tools::Tool& tool, bool local_files_allowed);

}  // namespace velmora_mcp::server
