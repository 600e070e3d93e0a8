#pragma once
// What a request gets from its dispatch: an answer, or the head of an event
// stream with the call that fills it.

#include <memory>
#include <optional>

#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/mcp/transport.hpp"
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
  // What the call's work holds: it goes with the call until its answer has
  // been written.
  std::shared_ptr<RequestMemory> memory;
  // The message had no room to be parsed: the call holds only its id, and
  // is answered with the error of its refusal without running.
  bool unparsed = false;
};

}  // namespace velmora_mcp::web
