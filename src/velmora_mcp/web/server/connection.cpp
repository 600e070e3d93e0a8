#include "velmora_mcp/web/server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <chrono>

#include "common/error.hpp"
#include "common/log.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/answer_writer.hpp"
#include "velmora_mcp/web/server/dispatch.hpp"
#include "velmora_mcp/web/server/event_stream.hpp"
#include "velmora_mcp/web/server/framing.hpp"
#include "velmora_mcp/web/server/handoff.hpp"
#include "velmora_mcp/web/server/memory_trim.hpp"
#include "velmora_mcp/web/server/parts.hpp"
#include "velmora_mcp/web/server/router.hpp"

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::string_view log_target = "velmora_mcp::web";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::int64_t steady_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Answers one request; true when the connection may serve another.
asio::awaitable<bool> handle(Connection& conn, ServerParts& parts, beast::flat_buffer& buffer,
                             Parser& parser) {
  // What the handlers see: the head, and the body once it has been read.
  // The head moves out of the parser, which needs only its own state to
  // read the body: the connection holds one copy of it.
  HttpRequest request(std::move(parser.get().base()));
  RequestTrace trace = trace_requests(request);
  Outcome outcome;
  try {
    outcome = co_await dispatch(conn, parts, buffer, parser, request, trace);
  } catch (const beast::system_error&) {
    throw;  // the connection failed; nothing can be answered
  } catch (const std::exception& e) {
    // A handler's broken invariant: only this request fails.
    velmora::log::SpanScope scope(trace.spans());
    velmora::log::error(log_target, "request failed", {{"error", velmora::message_of(e)}});
    outcome = Outcome{empty_response(http::status::internal_server_error)};
  }
  if (outcome.dropped) co_return false;
  if (!parser.is_done()) outcome.close = true;
  conn.refused = outcome.close;
  if (outcome.stream) co_return co_await stream_answer(conn, parts, request, outcome, trace);

  HttpResponse& response = outcome.response;
  add_cors_headers(request, response);
  response.keep_alive(request.keep_alive() && !outcome.close && !parts.flags.closing);
  // HEAD: the GET answer's head, Content-Length included, without its body.
  if (request.method() == http::verb::head) response.body().clear();
  trace.handled(response.result_int());
  const bool sent = co_await write_answer(conn, parts, response);
  // In parentheses, or the formatter takes `sent &&` for a type.
  co_return (sent && response.keep_alive());
}

// What a lingering connection reads into.
constexpr std::size_t kLingerScratch = 16 * 1024;

// Reads and drops what the client still sends, until it stops or the linger
// ends. Its scratch lives in a frame of its own, only while it lingers: in
// the connection's frame every idle connection would carry it.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  stream.expires_after(kLingerTimeout);
  std::array<char, kLingerScratch> scratch;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
  }
}

// What the connection's head holds, in the table: false when there is no
// room for it. The connections chosen to make room end.
bool hold_head(Connection& conn, ServerParts& parts, std::size_t bytes) {
  auto room = parts.connections.hold_head(conn, bytes);
  for (const auto& chosen : room.to_close) end_to_make_room(chosen);
  return room.granted;
}

}  // namespace

void end_to_make_room(const std::shared_ptr<Connection>& chosen) {
  asio::post(chosen->stream.get_executor(), [chosen] {
    chosen->stream.cancel();
    if (chosen->call != nullptr) chosen->call->wake.cancel();
  });
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, ServerParts& parts) {
  beast::flat_buffer& buffer = conn->buffer;
  auto& table = parts.connections;
  const std::function<void()> heard = [&table, &conn] { table.heard(*conn); };
  const HeadHold hold = [&parts, &conn](std::size_t bytes) { return hold_head(*conn, parts, bytes); };
  // Whether the client may still be sending what was not read.
  bool unread = false;
  try {
    // A connection chosen to make room at the cap ends, whatever it sends
    // after that.
    while (!parts.flags.stopping && !conn->place.evicted) {
      // Between requests the buffer keeps only what was sent ahead (a
      // pipelined request), none when nothing was: what a large body took,
      // or the last head, goes back.
      buffer.shrink_to_fit();
      hold(buffer.capacity());
      Parser parser;
      // Each route sets its own limit once the head has been read.
      parser.body_limit(boost::none);
      table.heard(*conn);
      conn->idle_since = steady_ticks();
      conn->stream.expires_after(kHeadTimeout);
      const beast::error_code ec = co_await read_head(conn->stream, buffer, parser, heard, hold);
      conn->idle_since = 0;
      if (ec) {
        if (auto refusal = head_refusal(ec); refusal && !conn->place.evicted) {
          table.answering(*conn);
          refusal->keep_alive(false);
          co_await write_answer(*conn, parts, *refusal);
          unread = true;
        }
        break;
      }
      table.answering(*conn);
      if (!co_await handle(*conn, parts, buffer, parser)) {
        unread = !parser.is_done() || conn->refused;
        break;
      }
    }
  } catch (const std::exception& e) {
    velmora::log::debug(log_target, "connection ended by an I/O failure",
                        {{"error", velmora::message_of(e)}});
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with unread bytes (a refused body) would reset the connection
  // and could destroy the answer before the client reads it: read what the
  // client still sends, for a short while, first.
  if (!parts.flags.stopping && unread && !conn->place.evicted) {
    // It is closing: the cap, or a head that needs room, may close it
    // first. Its request is over: what its head held goes back, and its
    // scratch counts instead.
    table.heard(*conn);
    buffer.shrink_to_fit();
    if (hold(buffer.capacity() + kLingerScratch)) co_await linger(conn->stream);
  }
  conn->stream.close();
  if (table.remove(conn) && parts.flags.stopping) parts.all_closed();
  parts.trim.after_connection(table.size());
}

}  // namespace velmora_mcp::web
