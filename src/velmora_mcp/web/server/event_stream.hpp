#pragma once
// The answer to an MCP request as an event stream: its head, a first event
// with an id and empty data, keep-alive comments while the call runs on its
// pool, then the answer as one `message` event and the stream's end. A call
// whose client went away leaves its queue without reaching the tracker; at
// the end of the shutdown grace a call still running is answered with the
// shutdown error.

#include <boost/asio/awaitable.hpp>

#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/middleware.hpp"
#include "velmora_mcp/web/server/outcome.hpp"

namespace velmora_mcp::web {

struct Connection;
struct ServerParts;

// Sends the stream of `outcome` (which carries a call); true when the
// connection may serve another request.
boost::asio::awaitable<bool> stream_answer(Connection& conn, ServerParts& parts, const HttpRequest& request,
                                           Outcome& outcome, RequestTrace& trace);

}  // namespace velmora_mcp::web
