#pragma once
// The streamable HTTP transport of MCP at /mcp, minus the I/O: the checks a
// request must pass and where its message goes. The server (server/)
// reads the body, runs the calls on the worker pool and writes the event
// streams.
//
// The rules (MCP 2025-11-25, answered alike for the older versions the
// server negotiates):
// - Host and Origin must be allowed (host_origin.hpp).
// - POST carries one JSON-RPC message, as application/json (else 415), with
//   an Accept naming application/json and text/event-stream (else 406). A
//   notification or a response gets 202 without a body; a request gets an
//   event stream: a first event with an id and empty data, the answer as one
//   `message` event, comments every few seconds while the call runs, then
//   the end of the stream.
// - `initialize` without a session id opens a session, whose id comes in
//   `Mcp-Session-Id` on that answer. Every other message needs the id
//   (else 400); an unknown or ended id, or another user's, gets 404.
// - DELETE ends the session; GET gets 405 (the server sends nothing
//   unprompted).
// - An `MCP-Protocol-Version` header naming a version the server does not
//   speak gets 400; without it the negotiated version holds.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "velmora_mcp/session.hpp"
#include "velmora_mcp/web/host_origin.hpp"
#include "velmora_mcp/web/mcp/sessions.hpp"
#include "velmora_mcp/web/route.hpp"

namespace velmora_mcp::web {

inline constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";

class McpTransport {
 public:
  McpTransport(std::string_view public_base_url, ServerFactory new_server, McpSessionLimits limits,
               std::chrono::milliseconds keep_alive);

  // What needs only the request head, in order: Host, Origin, the method
  // (POST and DELETE are served), the protocol version header, and for POST
  // the Accept and Content-Type headers. A refusal, or nothing.
  std::optional<HttpResponse> check_head(const HttpRequest& head) const;

  // DELETE: ends the caller's session (200), or 400/404.
  HttpResponse end_session(const HttpRequest& head, const SessionOwner& owner);

  // A message to answer on an event stream.
  struct Call {
    // The session; null for an `initialize` that opens one.
    std::shared_ptr<McpSessions::Entry> entry;
    server::Json message;
  };
  // POST with its body: an immediate answer (202, 400, 404), or a call.
  // Notifications and responses are handled here, in arrival order.
  std::variant<HttpResponse, Call> accept(const HttpRequest& request, const server::RequestContext& ctx,
                                          const SessionOwner& owner);

  // `initialize` on a new session. The session is kept (and `entry` set)
  // only when the handshake succeeded.
  struct Opened {
    server::Json answer;
    std::shared_ptr<McpSessions::Entry> entry;
  };
  Opened open_session(const server::Json& message, const server::RequestContext& ctx,
                      const SessionOwner& owner);

  McpSessions& sessions() { return sessions_; }
  const HostOriginCheck& host_origin() const { return host_origin_; }
  std::chrono::milliseconds keep_alive() const { return keep_alive_; }

 private:
  HostOriginCheck host_origin_;
  ServerFactory new_server_;
  McpSessions sessions_;
  std::chrono::milliseconds keep_alive_;
};

// The owner key of a request's principal (none without one).
SessionOwner owner_of(const server::RequestContext& ctx);

// One server-sent event: "id: {id}\n" when given, "event: {name}\n" when
// given, then "data: {line}\n" and the blank line.
std::string sse_event(std::optional<std::uint64_t> id, std::string_view event, std::string_view data);

}  // namespace velmora_mcp::web
