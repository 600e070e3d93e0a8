#pragma once
// Reading a request piece by piece: its head, then its body as its bytes
// arrive, each piece counted against the body's hold; and the refusals of
// what cannot be read: 400 for a head or framing that does not parse (or
// cannot be trusted), 413 for a body over its limit, 431 for a head over
// its limit, 503 for a body for which its share has no room.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/server/arriving_body.hpp"
#include "velmora_mcp/web/server/body_budget.hpp"

namespace velmora_mcp::web {

// The body's memory grows with what has arrived, never with what its head
// announces.
using Parser = http::request_parser<ArrivingBody>;

// What reading a request body came to.
enum class BodyRead { read, too_large, busy, malformed };

// The answer to a body that was not read whole, if any; the connection
// closes after it, since the rest of the body is still on the wire.
std::optional<HttpResponse> body_refusal(BodyRead read);

// The answer to a request head that could not be read, if it gets one: a
// head over the limit gets 431, one that does not parse 400, one for which
// the ledger has no room 503 with Retry-After. A connection that ended,
// failed or timed out gets none.
std::optional<HttpResponse> head_refusal(const boost::beast::error_code& ec);

// The answer to a head whose framing cannot be trusted, if so (the
// connection closes after it). `head` is the head the parser read.
std::optional<HttpResponse> framing_refusal(const Parser& parser, const http::fields& head);

// Whether the client waits for `100 Continue` before it sends the body.
bool expects_continue(const http::fields& head);

// Tells what a head holds, in bytes, all of it; false when there is no
// room for that much.
using HeadHold = std::function<bool(std::size_t)>;

// Reads a request head as async_read_header does, within the head limit in
// all; `heard` runs at each piece that arrives: a head sent slowly is not
// quiet. What the head holds grows with what arrives: no buffer while
// nothing has come, then room for what has (doubling, within the limit),
// and what the parser copied of it. `hold` is told before the buffer grows
// and whenever the parser has taken a piece; when it refuses, the head is
// not read on and the error is `no_buffer_space`. Once the head has been
// read, what `hold` was told last stays its figure while the parser keeps
// the head.
boost::asio::awaitable<boost::beast::error_code> read_head(boost::beast::tcp_stream& stream,
                                                           boost::beast::flat_buffer& buffer, Parser& parser,
                                                           const std::function<void()>& heard,
                                                           const HeadHold& hold);

// Writes an interim answer (`100 Continue`) as every answer is written;
// false when the connection failed or its client took nothing for too long.
using InterimWriter = std::function<boost::asio::awaitable<bool>(std::string_view)>;

// Reads the body of a request whose head was read, within `limit` and
// `timeout`, first writing `100 Continue` with `write_interim` when one is
// given (the client expects it); `heard` runs while more is awaited. The
// hold counts the bytes as they arrive, and once the body is whole, its
// real size; a body its share ended is `busy`. Throws on a failed
// connection.
boost::asio::awaitable<BodyRead> read_body(boost::beast::tcp_stream& stream,
                                           boost::beast::flat_buffer& buffer, Parser& parser,
                                           std::size_t limit, std::chrono::seconds timeout, BodyHold& hold,
                                           const std::function<void()>& heard,
                                           const InterimWriter& write_interim);

}  // namespace velmora_mcp::web
