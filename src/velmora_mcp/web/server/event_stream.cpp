#include "velmora_mcp/web/server/event_stream.hpp"

#include <fmt/format.h>

#include "common/memory_account.hpp"
#include "velmora_mcp/error.hpp"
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
using server::Json;

// One chunk of a chunked body, and the last one.
std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Writes a piece of the stream; false when that failed.
asio::awaitable<bool> send(Connection& conn, ServerParts& parts, std::string bytes) {
  co_return co_await write_answer(conn, parts, bytes);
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

// However the stream ends, a take of its request that waits for room stops
// waiting: no answer can be written after it.
struct Abandon {
  RequestMemory& memory;
  ~Abandon() { memory.abandon(); }
};

// Ids of the stream's events: the session's, or the stream's own while no
// session exists (an `initialize` that failed).
class EventIds {
 public:
  explicit EventIds(std::shared_ptr<McpSessions::Entry> entry) : entry_(std::move(entry)) {}
  std::uint64_t next() { return entry_ ? entry_->next_event_id() : ++own_; }

 private:
  std::shared_ptr<McpSessions::Entry> entry_;
  std::uint64_t own_ = 0;
};

// How a call handed to its thread ended, and the end of its stream.
struct Ran {
  enum class How { answered, refused, client_gone, shutting_down } how = How::answered;
  std::string tail;
};

// Runs the call on its thread for the request's memory: a tool call on the
// tool threads in its user's turn, any other request with the handlers. The
// thread that runs it builds its answer's text too (where a take may wait
// for room, which an I/O thread never does).
asio::awaitable<Ran> run_call(Connection& conn, ServerParts& parts, McpTransport::Call call,
                              const std::shared_ptr<RequestMemory>& memory, const server::RequestContext& ctx,
                              RequestTrace& trace) {
  McpSessions::Busy busy(parts.router.mcp().sessions(), call.entry);
  const SessionOwner owner = owner_of(ctx);
  const Json id = call.message.value("id", Json(nullptr));
  const bool tool_call = is_tool_call(call.message);
  auto tail = std::make_shared<std::string>();
  auto handle_call = [tail, entry = call.entry, message = std::move(call.message), ctx, busy,
                      memory]() mutable {
    memory->set_idle(false);
    std::optional<Json> answer;
    const Json answer_id = message.value("id", Json(nullptr));
    {
      Json taken = std::move(message);
      try {
        answer = entry->session().handle(taken, ctx);
      } catch (const std::exception& e) {
        answer = server::make_error_response(answer_id, error::internal_error(e));
      }
      // The message goes before the answer's text is built.
      const Json gone = std::move(taken);
    }
    // A cancelled call is answered with nothing.
    if (!answer || answer->is_null()) return;
    *tail = answer_text(*memory, std::move(*answer), entry->next_event_id(), ctx.changes.get());
  };
  auto ex = co_await asio::this_coro::executor;
  auto [handoff, task] = hand_off(ex, trace.spans(), memory, std::move(handle_call));
  if (tool_call) {
    // Until its turn comes, what its message holds stays.
    memory->set_idle(true);
    auto cancelled = [entry = call.entry, id] { return entry->session().is_cancelled(id); };
    const auto submitted =
        parts.tool_calls.submit(owner, ToolCallQueue::Call{std::move(task), std::move(cancelled)});
    if (submitted == ToolCallQueue::Submitted::refused) {
      // The user's queue is full (or the service is stopping): the call
      // never runs, and the client may try again later.
      call.entry->session().request_dropped(id);
      if (parts.flags.ending_calls) co_return Ran{Ran::How::shutting_down, {}};
      co_return Ran{Ran::How::refused, {}};
    }
  } else {
    parts.pool.submit(std::move(task));
  }
  conn.stream.expires_never();
  const Tick comment = [&conn, &parts]() { return send(conn, parts, chunk(": keep-alive\n\n")); };
  const AwaitedCall awaited(conn, *handoff);
  // The cap may choose a stream whose client has taken nothing for a while:
  // the choice ends the wait even when the keep-alive being written
  // completes before the choice's cancel comes.
  const WaitEnds ends{&conn.stream.socket(), &parts.flags.ending_calls, &conn.place.evicted, &conn.buffer};
  switch (co_await await_done(*handoff, parts.router.mcp().keep_alive(), &comment, ends)) {
    case Waited::done:
      co_return Ran{Ran::How::answered, std::move(*tail)};
    case Waited::client_gone:
      // The answer has nowhere to go, and a call that still waits for its
      // turn leaves the queue without reaching the tracker.
      call.entry->session().abandon(id);
      if (tool_call) parts.tool_calls.drop_cancelled(owner);
      co_return Ran{Ran::How::client_gone, {}};
    case Waited::shutting_down:
      break;
  }
  co_return Ran{Ran::How::shutting_down, {}};
}

}  // namespace

asio::awaitable<bool> stream_answer(Connection& conn, ServerParts& parts, const HttpRequest& request,
                                    Outcome& outcome, RequestTrace& trace) {
  McpTransport& transport = parts.router.mcp();
  auto call = std::move(*outcome.stream);
  const std::shared_ptr<RequestMemory> memory = std::move(outcome.memory);
  const Abandon abandon{*memory};
  const auto& ctx = outcome.ctx;
  const Json id = call.message.is_object() ? call.message.value("id", Json(nullptr)) : Json(nullptr);
  // initialize: its answer decides whether the session (and its id) exist.
  std::optional<Json> opened;
  if (!call.entry) {
    auto open = [&transport, message = std::move(call.message), ctx] {
      return transport.open_session(message, ctx, owner_of(ctx));
    };
    auto session = co_await offload(parts.pool, trace.spans(), memory, std::move(open));
    call.entry = std::move(session.entry);
    opened = std::move(session.answer);
  }
  EventIds ids(call.entry);

  // The head by hand: the stream's framing is plain text.
  http::fields head;
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  if (opened && call.entry) head.set(kSessionIdHeader, call.entry->id());
  add_cors_headers(request, head);
  bool keep_alive = request.keep_alive() && !outcome.close && !parts.flags.closing;
  if (!keep_alive) head.set(http::field::connection, "close");
  head.set(http::field::transfer_encoding, "chunked");
  trace.handled(200);
  std::string head_text = "HTTP/1.1 200 OK\r\n";
  for (const auto& field : head) {
    head_text.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  head_text += "\r\n";
  // A first event with an id and empty data, so that a client could resume.
  if (!co_await send(conn, parts, head_text + chunk(sse_event(ids.next(), "", "")))) co_return false;

  std::string tail;
  if (opened) {
    // The session's handshake: small, taken whatever its owner holds.
    memory->never_refuse();
    const velmora::memory::WorkingFor working(memory.get());
    tail = opened->is_null() ? std::string(kLastChunk) : last_event(*opened, ids.next());
  } else if (outcome.unparsed) {
    // Its message had no room: the call never ran, and may be tried again,
    // unless it could never fit.
    tail = last_event(memory_error(*memory, id, nullptr), ids.next());
  } else {
    Ran ran = co_await run_call(conn, parts, std::move(call), memory, ctx, trace);
    switch (ran.how) {
      case Ran::How::answered:
        tail = ran.tail.empty() ? std::string(kLastChunk) : std::move(ran.tail);
        break;
      case Ran::How::refused:
        tail = last_event(busy_error(id), ids.next());
        break;
      case Ran::How::client_gone:
        co_return false;
      case Ran::How::shutting_down:
        // The call is left to end on its own; its client learns why it gets
        // no result, and whether its change may have been made.
        tail = last_event(shutting_down_error(*memory, id, ctx.changes.get()), ids.next());
        keep_alive = false;
        break;
    }
  }
  const std::size_t written = tail.size();
  const bool sent = co_await send(conn, parts, std::move(tail));
  parts.trim.after(written);
  // In parentheses, or the formatter takes `sent &&` for a type.
  co_return (sent && keep_alive);
}

}  // namespace velmora_mcp::web
