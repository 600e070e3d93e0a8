#pragma once
// What a request gets from its dispatch: an answer, or the head of an event
// stream with the call that fills it.

#include <optional>

#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/mcp_transport.hpp"
#include "velmora_mcp/web/server/ledger.hpp"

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
  // What the call's message keeps of its owner's part of the ledger; it
  // goes with the call until the call ends.
  std::optional<Charge> charge;
  // The owner's part had no room for the message: the call is refused
  // with the error of a full queue, without running. When the message was
  // refused before it was parsed, the call's message holds only its id.
  bool no_room = false;
  bool parsed = true;
};

}  // namespace velmora_mcp::web
