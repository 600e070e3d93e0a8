#pragma once
// How every answer is written: piece by piece, watching its client take
// them. An answer whose client has taken none of its waiting bytes for a
// while (5 s) makes its connection quiet for the cap, as a connection whose
// client sends nothing is, until the client takes bytes again; one whose
// client takes none for longer (60 s) is ended. A slow client that keeps
// taking bytes gets the whole answer, however long it takes.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::web {

struct Connection;
struct ServerParts;

// Writes `response` (its head, and its body unless it has none); false when
// the connection failed, was chosen to make room, or its client took
// nothing for too long.
boost::asio::awaitable<bool> write_answer(Connection& conn, ServerParts& parts, HttpResponse& response);
// The same for bytes already framed (an event stream's pieces).
boost::asio::awaitable<bool> write_answer(Connection& conn, ServerParts& parts, std::string_view bytes);

}  // namespace velmora_mcp::web
