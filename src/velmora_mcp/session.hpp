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
//
// Cancellation: a client cancels a request it sent with
// `notifications/cancelled` {"requestId": id}, and then wants no answer to
// it. A transport that runs requests away from its reader opts in like this:
//   1. on its reader, for each request as it arrives and before handing it
//      on, `request_received(message)` (the session now counts the request
//      as in flight);
//   2. the notification reaches `handle` like any other, in arrival order;
//   3. `handle(request)` then returns nothing for a request cancelled while
//      in flight (one cancelled before it started is not run at all), and
//      its bookkeeping ends there, on every way out.
// While a request runs, `is_cancelled(id)` tells the transport whether to
// stop sending anything for it (for example keep-alives on an event stream).
// `initialize` cannot be cancelled; a cancellation of a request that is not
// in flight (unknown, finished, or never passed to `request_received`) is
// ignored, so a transport that never calls `request_received` gets exactly
// one answer per request, as before.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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

  // Records a request as in flight, so that a later `notifications/cancelled`
  // can cancel it (see above). Any other message, and `initialize`, is
  // ignored. Call it in arrival order, before the message is handed on.
  void request_received(const Json& message);

  // Whether the client cancelled this in-flight request (an id as it stands
  // in the request: a string or an integer).
  bool is_cancelled(const Json& id) const;

  // The client of this in-flight request went away: as if it had cancelled
  // it (a request not started yet is not run, a running one's answer is
  // dropped).
  void abandon(const Json& id);

  // The transport answered this in-flight request itself and never passes it
  // to `handle`: its bookkeeping ends here instead.
  void request_dropped(const Json& id);

  Phase phase() const { return phase_.load(); }
  std::string negotiated_version() const;

 private:
  struct InFlight {
    int pending = 0;  // requests with this id between request_received and the end of handle
    bool cancelled = false;
  };
  // Ends the bookkeeping of one request when `handle` leaves, however it leaves.
  class InFlightScope;

  std::optional<Json> handle_message(const Json& message, const RequestContext& ctx);
  Json handle_request(const Json& id, const std::string& method, const Json* params,
                      const RequestContext& ctx);
  void handle_notification(const std::string& method, const Json* params);
  void cancel(const Json& params);
  Json initialize(const Json& id, const Json* params);
  Json call_tool(const Json& id, const Json* params, const RequestContext& ctx);

  std::shared_ptr<const VelmoraMcpServer> server_;
  std::atomic<Phase> phase_{Phase::awaiting_initialize};
  std::string negotiated_version_;  // written once by initialize, before phase_ moves on

  mutable std::mutex in_flight_mutex_;
  std::map<std::string, InFlight> in_flight_;  // by the id's JSON text, so 1 and "1" differ
};

}  // namespace velmora_mcp::server
