#include "velmora_mcp/web/server/dispatch.hpp"

#include <boost/asio/post.hpp>

#include "velmora_mcp/tool_call_queue.hpp"
#include "velmora_mcp/web/server/answer_writer.hpp"
#include "velmora_mcp/web/server/connection_state.hpp"
#include "velmora_mcp/web/server/handoff.hpp"
#include "velmora_mcp/web/server/memory_trim.hpp"
#include "velmora_mcp/web/server/message_cost.hpp"
#include "velmora_mcp/web/server/parts.hpp"
#include "velmora_mcp/web/server/request_memory.hpp"
#include "velmora_mcp/web/server/router.hpp"

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::function<void()> heard_by(Connection& conn, ServerParts& parts) {
  return [&conn, &parts] { parts.connections.heard(conn); };
}

// How the share ends the connection's body to make room: its read is
// cancelled on its strand (it then answers 503 and closes).
std::function<void()> end_of_body(Connection& conn) {
  return [self = conn.shared_from_this()] {
    asio::post(self->stream.get_executor(), [self] {
      if (self->reading_body) self->stream.cancel();
    });
  };
}

asio::awaitable<BodyRead> read_held_body(Connection& conn, ServerParts& parts, beast::flat_buffer& buffer,
                                         Parser& parser, const HttpRequest& request, std::size_t limit,
                                         std::chrono::seconds timeout, BodyHold& hold) {
  const auto heard = heard_by(conn, parts);
  conn.reading_body = true;
  struct Done {
    Connection& conn;
    ~Done() { conn.reading_body = false; }
  } done{conn};
  InterimWriter write_interim;
  if (expects_continue(request)) {
    write_interim = [&conn, &parts](std::string_view bytes) { return write_answer(conn, parts, bytes); };
  }
  co_return co_await read_body(conn.stream, buffer, parser, limit, timeout, hold, heard, write_interim);
}

HttpResponse busy(std::string_view text) {
  auto res = text_response(http::status::service_unavailable, std::string(text));
  res.set(http::field::retry_after, std::to_string(kBusyRetryAfter.count()));
  return res;
}

// The 503 of work that found no room, in the words of its refusal (short
// of memory, the service stops), never a full queue's: no queue was full.
// A refusal with no words of its own (its client has gone, and no one
// reads the answer) is told as a shortage of memory.
HttpResponse no_room(const RequestMemory& memory) {
  const auto& words =
      velmora::memory::refusal_words(memory.refusal().value_or(velmora::memory::Taken::no_room));
  if (words.http_status == static_cast<int>(http::status::service_unavailable) && !words.http_text.empty()) {
    return busy(words.http_text);
  }
  return busy(velmora::memory::refusal_words(velmora::memory::Taken::no_room).http_text);
}

// Work of a request not yet known to be a signed-in user's, which must
// not be refused for room: it takes little, and an anonymous crowd filling
// its part must not turn a signed-in user away. It still counts against
// the anonymous part.
std::shared_ptr<RequestMemory> unrefused_anonymous(Ledger& ledger) {
  auto memory = ledger.open(std::nullopt);
  memory->never_refuse();
  return memory;
}

// A route's handler on `queued`'s threads, working for the anonymous part.
// While the request waits for its turn it shields nothing: its connection
// is quiet for the cap, and the cap closing it, or its client leaving,
// drops it before its handler runs. A full queue answers `busy_text` with
// 503; a handler that found no room in the anonymous part, the words of
// its refusal.
asio::awaitable<Outcome> in_turn(Connection& conn, ServerParts& parts, WorkerPool& queued,
                                 std::string_view busy_text, const Handler& handler,
                                 const HttpRequest& request, const RequestTrace& trace) {
  parts.connections.heard(conn);
  auto memory = parts.ledger.open(std::nullopt);
  auto handle = [&handler, &request] { return handler(request); };
  std::function<bool()> turn = [&table = parts.connections, self = conn.shared_from_this()] {
    return table.take_turn(*self);
  };
  const WaitEnds ends{&conn.stream.socket(), nullptr, &conn.place.evicted, &conn.buffer};
  Turn<HttpResponse> turned;
  try {
    turned = co_await offload_in_turn(queued, trace.spans(), memory, std::move(handle), std::move(turn), ends,
                                      conn.call);
  } catch (const velmora::memory::LimitExceeded&) {
    turned.how = InTurn::done;
  }
  Outcome outcome;
  switch (turned.how) {
    case InTurn::done:
      // Whatever the handler made of it, work that found no room is
      // answered as busy.
      if (memory->refusal() || !turned.result) {
        outcome.response = no_room(*memory);
      } else {
        outcome.response = std::move(*turned.result);
      }
      break;
    case InTurn::refused:
      // It never waited: the connection is answering again.
      parts.connections.answering(conn);
      outcome.response = busy(busy_text);
      break;
    case InTurn::dropped:
      outcome.dropped = true;
      break;
  }
  co_return outcome;
}

// A message its owner had no room for, refused before it was parsed (or
// while it was): when its id and session are known, on its session's event
// stream with the error of its refusal (`memory_error`: short of memory,
// try again later; never a full queue's words, no queue was full), else
// with 503, Retry-After and the HTTP words of its refusal; one that could
// never fit in its owner's part, with an error that says so, or 413.
Outcome refused_unparsed(McpTransport& transport, const HttpRequest& request, const SessionOwner& owner,
                         const MessageScan& scan, const server::RequestContext& ctx,
                         std::shared_ptr<RequestMemory> memory) {
  std::shared_ptr<McpSessions::Entry> entry;
  if (auto id = request.find(kSessionIdHeader); id != request.end() && scan.id) {
    entry = transport.sessions().find(id->value(), owner);
  }
  if (!entry) {
    const auto& words =
        velmora::memory::refusal_words(memory->refusal().value_or(velmora::memory::Taken::no_room));
    if (words.http_status != static_cast<int>(http::status::service_unavailable)) {
      return Outcome{
          text_response(static_cast<http::status>(words.http_status), std::string(words.http_text))};
    }
    return Outcome{no_room(*memory)};
  }
  Outcome outcome{HttpResponse{http::status::ok, 11}};
  outcome.stream = McpTransport::Call{std::move(entry), server::Json{{"jsonrpc", "2.0"}, {"id", *scan.id}}};
  outcome.ctx = ctx;
  outcome.memory = std::move(memory);
  outcome.unparsed = true;
  return outcome;
}

asio::awaitable<Outcome> mcp(Connection& conn, ServerParts& parts, beast::flat_buffer& buffer, Parser& parser,
                             HttpRequest& request, const RequestTrace& trace) {
  const Router& router = parts.router;
  auto check = [&router, &request] { return router.gate()(request.base()); };
  auto gate =
      co_await offload(parts.pool, trace.spans(), unrefused_anonymous(parts.ledger), std::move(check));
  // A refused request's body is never read.
  if (gate.refusal) co_return Outcome{std::move(*gate.refusal)};
  server::RequestContext ctx{gate.principal, std::make_shared<tools::Changes>()};
  const SessionOwner owner = owner_of(ctx);
  McpTransport& transport = router.mcp();
  if (auto refusal = transport.check_head(request)) co_return Outcome{std::move(*refusal)};
  if (request.method() == http::verb::delete_) co_return Outcome{transport.end_session(request, owner)};
  BodyHold hold(parts.ledger.mcp_share(), owner, end_of_body(conn));
  const BodyRead read = co_await read_held_body(conn, parts, buffer, parser, request, router.mcp_body_limit(),
                                                kMcpBodyTimeout, hold);
  if (auto refusal = body_refusal(read)) co_return Outcome{std::move(*refusal), true};
  parts.connections.answering(conn);
  request.body() = std::move(parser.get().body());
  const std::size_t text_bytes = request.body().size();
  // The body's text is not kept once its message is parsed, or refused.
  auto drop_text = [&] {
    std::string().swap(request.body());
    hold.release();
    parts.trim.after(text_bytes);
  };
  auto memory = parts.ledger.open(owner, ctx.changes);
  const MessageScan scan = scan_message(request.body());
  if (!may_parse(*memory, scan, text_bytes)) {
    drop_text();
    co_return refused_unparsed(transport, request, owner, scan, ctx, std::move(memory));
  }
  ToolCallQueue& tool_calls = parts.tool_calls;
  using Accepted = std::optional<std::variant<HttpResponse, McpTransport::Call>>;
  auto accept = [&transport, &tool_calls, &request, ctx, owner]() -> Accepted {
    try {
      auto accepted = transport.accept(request, ctx, owner);
      // A notification may have cancelled calls still waiting for their
      // turn: they leave the queue now.
      if (auto* answer = std::get_if<HttpResponse>(&accepted);
          answer != nullptr && answer->result() == http::status::accepted) {
        tool_calls.drop_cancelled(owner);
      }
      return accepted;
    } catch (const velmora::memory::LimitExceeded&) {
      return std::nullopt;
    }
  };
  auto accepted = co_await offload(parts.pool, trace.spans(), memory, std::move(accept));
  drop_text();
  if (!accepted) co_return refused_unparsed(transport, request, owner, scan, ctx, std::move(memory));
  if (auto* answer = std::get_if<HttpResponse>(&*accepted)) co_return Outcome{std::move(*answer)};
  Outcome outcome{HttpResponse{http::status::ok, 11}};
  outcome.stream = std::move(std::get<McpTransport::Call>(*accepted));
  outcome.ctx = std::move(ctx);
  outcome.memory = std::move(memory);
  co_return outcome;
}

}  // namespace

asio::awaitable<Outcome> dispatch(Connection& conn, ServerParts& parts, beast::flat_buffer& buffer,
                                  Parser& parser, HttpRequest& request, const RequestTrace& trace) {
  if (auto refusal = framing_refusal(parser, request)) co_return Outcome{std::move(*refusal), true};
  if (is_cors_preflight(request)) co_return Outcome{cors_preflight()};
  const Router& router = parts.router;
  const auto match = router.match(request.method(), request_path(request.target()));
  using Kind = Router::Match::Kind;
  switch (match.kind) {
    case Kind::not_found:
      co_return Outcome{empty_response(http::status::not_found)};
    case Kind::wrong_method: {
      Outcome outcome{empty_response(http::status::method_not_allowed)};
      outcome.response.set(http::field::allow, match.allow);
      co_return outcome;
    }
    case Kind::mcp:
      co_return co_await mcp(conn, parts, buffer, parser, request, trace);
    case Kind::route:
      break;
  }
  const Route& row = *match.route;
  // Held until the handler has read the body.
  const auto length = parser.content_length();
  BodyHold hold(parts.ledger.anonymous_share(length ? std::optional<std::uint64_t>(*length) : std::nullopt),
                std::nullopt, end_of_body(conn));
  if (row.method != http::verb::get) {
    const std::size_t limit = row.body_limit != 0 ? row.body_limit : router.body_limit();
    const BodyRead read =
        co_await read_held_body(conn, parts, buffer, parser, request, limit, kBodyTimeout, hold);
    if (auto refusal = body_refusal(read)) co_return Outcome{std::move(*refusal), true};
    parts.connections.answering(conn);
    request.body() = std::move(parser.get().body());
  }
  if (row.on_io_thread) {
    velmora::log::SpanScope scope(trace.spans());
    co_return Outcome{row.handler(request)};
  }
  // A request whose credential shows a signed-in user's work (a refresh
  // with a token the store holds) is told, and answered, where the bearer
  // check runs: never behind anonymous work, nor refused with it. Any other
  // request goes on with the handler the check gave, which reads nothing
  // again.
  Handler recognised_anonymous;
  if (row.signed_in) {
    auto recognise = [&row, &request] { return row.signed_in(request); };
    auto recognised =
        co_await offload(parts.pool, trace.spans(), unrefused_anonymous(parts.ledger), std::move(recognise));
    if (recognised.answer) co_return Outcome{std::move(*recognised.answer)};
    recognised_anonymous = std::move(recognised.anonymous);
  }
  const Handler& handler = recognised_anonymous ? recognised_anonymous : row.handler;
  // A route that waits on Hub holds only the sign-in threads; every other
  // anonymous handler (registration, token, authorization, admin pages)
  // only the anonymous ones, never those of the bearer check and session
  // set-up.
  if (row.calls_hub) {
    co_return co_await in_turn(conn, parts, parts.sign_in, "Too many sign-ins are waiting; retry later",
                               handler, request, trace);
  }
  co_return co_await in_turn(conn, parts, parts.anonymous, "Too many requests are waiting; retry later",
                             handler, request, trace);
}

}  // namespace velmora_mcp::web
