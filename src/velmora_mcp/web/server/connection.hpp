#pragma once
// A connection of the HTTP service: it owns its stream and its buffer (and,
// in its coroutine, each request's parser) and runs the request loop: read a head, dispatch, answer, until
// the client or the service ends it.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "velmora_mcp/web/server/connection_state.hpp"

namespace velmora_mcp::web {

struct ServerParts;

// Serves the connection's requests until it ends, then takes it out of the
// table.
boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, ServerParts& parts);

// Ends a connection the table chose to make room (at the cap, or for a
// head): whatever it waits for ends on its strand, and a request waiting
// in a queue for its turn is dropped.
void end_to_make_room(const std::shared_ptr<Connection>& chosen);

}  // namespace velmora_mcp::web
