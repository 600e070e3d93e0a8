#pragma once
// A request whose head has been read, to what answers it: the framing
// check, CORS preflight, the route table (reading the body within the row's
// limit against its share, then the handler on the I/O thread, the worker
// pool or the sign-in threads), or /mcp behind the bearer check, whose body
// counts against the share of /mcp bodies.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "velmora_mcp/web/middleware.hpp"
#include "velmora_mcp/web/server/framing.hpp"
#include "velmora_mcp/web/server/outcome.hpp"

namespace velmora_mcp::web {

struct Connection;
struct ServerParts;

// `request` holds the head that `parser` read; it gets the body once read.
boost::asio::awaitable<Outcome> dispatch(Connection& conn, ServerParts& parts,
                                         boost::beast::flat_buffer& buffer, Parser& parser,
                                         HttpRequest& request, const RequestTrace& trace);

}  // namespace velmora_mcp::web
