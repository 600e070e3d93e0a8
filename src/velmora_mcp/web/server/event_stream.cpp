#include "velmora_mcp/web/server/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "velmora_mcp/error.hpp"
#include "velmora_mcp/tool_call_queue.hpp"
#include "velmora_mcp/web/router.hpp"
#include "velmora_mcp/web/server/answer_writer.hpp"
#include "velmora_mcp/web/server/connection.hpp"
#include "velmora_mcp/web/server/handoff.hpp"
#include "velmora_mcp/web/server/memory_trim.hpp"
#include "velmora_mcp/web/server/message_cost.hpp"
#include "velmora_mcp/web/server/parts.hpp"

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
using server::Json;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The JSON-RPC error of a tool call refused because its user has too many
// waiting (an implementation-defined server error).
constexpr std::int32_t kToolCallsBusyCode = -32000;

// One chunk of a chunked body, and the last one.
std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Writes a piece of the stream; false when that failed.
asio::awaitable<bool> send(Connection& conn, ServerParts& parts, std::string bytes) {
  co_return co_await write_answer(conn, parts, bytes);
}

server::Json busy_error(const server::Json& id) {
  return server::make_error_response(
      id, error::McpError{kToolCallsBusyCode, "too many tool calls waiting; try again later", std::nullopt});
}

// The connection's request waits on `handoff` while this lives: the cap or
// the end of the grace cancels the wait through it, never once it is over.
struct AwaitedCall {
  AwaitedCall(Connection& conn, Handoff& handoff) : conn(conn) { conn.call = &handoff; }
  ~AwaitedCall() { conn.call = nullptr; }
  AwaitedCall(const AwaitedCall&) = delete;
  AwaitedCall& operator=(const AwaitedCall&) = delete;
  Connection& conn;
};

}  // namespace

asio::awaitable<bool> stream_answer(Connection& conn, ServerParts& parts, const HttpRequest& request,
                                    Outcome& outcome, RequestTrace& trace) {
  McpTransport& transport = parts.router.mcp();
  auto call = std::move(*outcome.stream);
  const auto& ctx = outcome.ctx;
  const SessionOwner owner = owner_of(ctx);
  std::optional<Json> answer;
  std::uint64_t event_id = 0;
  auto next_event_id = [&] { return call.entry ? call.entry->next_event_id() : ++event_id; };
  if (!call.entry) {
    // initialize: its answer decides whether the session (and its id) exist.
    auto open = [&transport, message = std::move(call.message), ctx, owner] {
      return transport.open_session(message, ctx, owner);
    };
    auto opened = co_await offload(parts.pool, trace.spans(), std::move(open));
    call.entry = std::move(opened.entry);
    answer = std::move(opened.answer);
  }

  // The head by hand: the stream's framing is plain text.
  http::fields head;
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  if (answer && call.entry) head.set(kSessionIdHeader, call.entry->id());
  add_cors_headers(request, head);
  const bool keep_alive = request.keep_alive() && !outcome.close && !parts.flags.closing;
  if (!keep_alive) head.set(http::field::connection, "close");
  head.set(http::field::transfer_encoding, "chunked");
  trace.handled(200);
  std::string head_text = "HTTP/1.1 200 OK\r\n";
  for (const auto& field : head) {
    head_text.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  head_text += "\r\n";
  // A first event with an id and empty data, so that a client could resume.
  if (!co_await send(conn, parts, head_text + chunk(sse_event(next_event_id(), "", "")))) co_return false;

  if (!answer) {
    McpSessions::Busy busy(transport.sessions(), call.entry);
    auto result = std::make_shared<std::optional<Json>>();
    const Json id = call.message.value("id", Json(nullptr));
    // Tool calls run on the tool threads, in their user's turn; other
    // requests are quick and run with the handlers.
    const bool tool_call = is_tool_call(call.message);
    // What the message keeps of its owner's part goes with it: both end
    // with the call, however it ends (run, dropped or refused).
    const bool no_room = outcome.no_room;
    std::shared_ptr<Charge> kept;
    if (outcome.charge) kept = std::make_shared<Charge>(std::move(*outcome.charge));
    outcome.charge.reset();
    auto handle_call = [result, entry = call.entry, message = std::move(call.message), ctx, busy,
                        kept = std::move(kept)]() mutable {
      {
        const Json taken = std::move(message);
        try {
          *result = entry->session().handle(taken, ctx);
        } catch (const std::exception& e) {
          *result = server::make_error_response(taken.value("id", Json(nullptr)), error::internal_error(e));
        }
      }
      // The message is gone: the answer is charged on its own.
      if (kept) kept->release();
    };
    auto ex = co_await asio::this_coro::executor;
    auto [handoff, task] = hand_off(ex, trace.spans(), std::move(handle_call));
    auto submitted = ToolCallQueue::Submitted::accepted;
    if (no_room) {
      // The owner's calls keep all of the owner's part they may: this one
      // never runs, and its message goes now.
      submitted = ToolCallQueue::Submitted::refused;
      task = nullptr;
    } else if (tool_call) {
      auto cancelled = [entry = call.entry, id] { return entry->session().is_cancelled(id); };
      submitted = parts.tool_calls.submit(owner, ToolCallQueue::Call{std::move(task), std::move(cancelled)});
    } else {
      parts.pool.submit(std::move(task));
    }
    Waited waited = Waited::done;
    if (submitted != ToolCallQueue::Submitted::refused) {
      conn.stream.expires_never();
      const Tick comment = [&conn, &parts]() { return send(conn, parts, chunk(": keep-alive\n\n")); };
      const AwaitedCall awaited(conn, *handoff);
      // The cap may choose a stream whose client has taken nothing for a
      // while: the choice ends the wait even when the keep-alive being
      // written completes before the choice's cancel comes.
      const WaitEnds ends{&conn.stream.socket(), &parts.flags.ending_calls, &conn.place.evicted,
                          &conn.buffer};
      waited = co_await await_done(*handoff, transport.keep_alive(), &comment, ends);
    }
    if (waited == Waited::client_gone) {
      // The client went away: the answer has nowhere to go, and a call that
      // still waits for its turn leaves the queue without reaching the
      // tracker.
      call.entry->session().abandon(id);
      if (tool_call) parts.tool_calls.drop_cancelled(owner);
      co_return false;
    }
    if (submitted == ToolCallQueue::Submitted::refused) {
      // The user's queue or part is full (or the service is stopping): the
      // call never runs; the client may try again later.
      // A message refused before it was parsed was never received.
      if (outcome.parsed) call.entry->session().request_dropped(id);
      waited = parts.flags.ending_calls ? Waited::shutting_down : Waited::done;
      answer = busy_error(id);
    }
    if (waited == Waited::shutting_down) {
      // The call is left to end on its own; its client learns why it gets
      // no result.
      answer = server::make_error_response(
          id, error::McpError{error::internal_error_code, "server is shutting down", std::nullopt});
      outcome.close = true;
    } else if (!answer) {
      answer = std::move(*result);
    }
  }
  // The answer waits for its client charged to its owner's part, until the
  // client has taken it; its text is built once, at its exact size, and the
  // parsed answer goes before it is written. One with no room gets the
  // error of a full queue instead.
  std::string tail;
  std::optional<Charge> charge;
  if (answer && !answer->is_null()) {
    const std::uint64_t event_id = next_event_id();
    charge = parts.ledger.charge(owner, answer_text_size(*answer, event_id));
    if (!charge) answer = busy_error(answer->value("id", Json(nullptr)));
    write_answer_text(*answer, event_id, tail);
    answer.reset();
  }
  tail += kLastChunk;
  const std::size_t written = tail.size();
  const bool sent = co_await send(conn, parts, std::move(tail));
  charge.reset();
  parts.trim.after(written);
  co_return sent&& keep_alive && !outcome.close;
}

}  // namespace velmora_mcp::web
