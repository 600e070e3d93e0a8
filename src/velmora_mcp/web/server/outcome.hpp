#pragma once
// What a request gets from its dispatch: an answer, or the head of an event
// stream with the call that fills it.

#include <optional>

#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/mcp_transport.hpp"
#include "velmora_mcp/web/server/body_budget.hpp"

namespace velmora_mcp::web {

struct Outcome {
  Outcome() = default;
  explicit Outcome(HttpResponse r, bool close_after = false) : response(std::move(r)), close(close_after) {}

  HttpResponse response;
  // Close the connection after answering: its body was left unread.
  bool close = false;
  // No answer at all: the request was dropped before it ran (its client
  // went away, or the cap closed its connection); the connection ends.
  bool dropped = false;
  std::optional<McpTransport::Call> stream;
  server::RequestContext ctx;
  // What a tool call's message keeps of its user's part of the /mcp share;
  // it goes with the call until the call ends. None for a tool call means
  // the part had no room for it: the call is refused.
  std::optional<CallHold> kept;
};

}  // namespace velmora_mcp::web
