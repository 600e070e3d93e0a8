#include "velmora_mcp/web/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <algorithm>
#include <array>

#include <cerrno>
#include <csignal>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "velmora_client/http.hpp"
#include "velmora_mcp/db/housekeeping.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/open_files.hpp"
#include "velmora_mcp/tool_call_queue.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/mcp_transport.hpp"
#include "velmora_mcp/web/middleware.hpp"
#include "velmora_mcp/worker_pool.hpp"

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using server::Json;

constexpr std::string_view log_target = "velmora_mcp::web";

// A large body is read in pieces of this size.
constexpr std::size_t kLargeBody = 64 * 1024;
constexpr auto kSweepInterval = std::chrono::seconds(60);
// The JSON-RPC error of a tool call refused because its user has too many
// waiting (an implementation-defined server error).
constexpr std::int32_t kToolCallsBusyCode = -32000;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::string_body>;

unsigned default_io_threads() {
  return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
}

unsigned default_workers() {
  // Workers mostly wait on the tracker, the store or Hub.
  return std::clamp(std::thread::hardware_concurrency() * 4, 16u, 64u);
}

std::int64_t steady_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

struct Handoff;

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Since when it waits for a request head (steady ticks), 0 while it serves
  // one. Written on its strand, read at shutdown.
  std::atomic<std::int64_t> idle_since{0};
  // Chosen at the connection cap to make room: unless it hears from its
  // client first, it ends without lingering.
  std::atomic<bool> evicted{false};
  // Its answer was a refusal after which the connection closes: what the
  // client still sends is read for a moment first. On its strand only.
  bool refused = false;
  // The call its event stream waits for, if any; on its strand only.
  Handoff* call = nullptr;
  // Its place in the service's order of connections (guarded by the
  // service's mutex): among the quiet ones, which wait for their client's
  // bytes, or among those whose answer is being made or sent.
  std::list<Connection*>::iterator place;
  bool quiet = false;
};

// A share of the bound on request bodies held in memory, all connections
// together. Bytes count as they arrive: a body announced and never sent
// holds nothing.
struct BodyShare {
  explicit BodyShare(std::size_t limit) : bound(limit) {}
  std::atomic<std::size_t> held{0};
  const std::size_t bound;
};

// What one request body holds of its share, until its message has been
// parsed; the hold ends with this object, whatever path the request takes.
class BodyHold {
 public:
  explicit BodyHold(BodyShare& share) : share_(share) {}
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { release(); }

  // Holds `bytes` in all; false, holding what it held, when the share has no
  // room for the growth.
  bool hold(std::size_t bytes) {
    if (bytes <= held_) {
      share_.held -= held_ - bytes;
      held_ = bytes;
      return true;
    }
    const std::size_t more = bytes - held_;
    std::size_t now = share_.held.load();
    do {
      if (now + more > share_.bound) return false;
    } while (!share_.held.compare_exchange_weak(now, now + more));
    held_ = bytes;
    return true;
  }
  void release() { hold(0); }

 private:
  BodyShare& share_;
  std::size_t held_ = 0;
};

// Work handed to a pool. The coroutine that waits for it sleeps on `wake`,
// on its connection's strand, where the pool posts the end.
struct Handoff {
  explicit Handoff(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::exception_ptr error;
  bool done = false;
};

// How a wait for handed-off work ended.
enum class Waited { done, client_gone, shutting_down };

// Whether the client closed its connection while a call was waited for; on
// the connection's strand only. `wake` is the waiting coroutine's timer, null
// once the wait has ended.
struct PeerWatch {
  asio::steady_timer* wake = nullptr;
  bool closed = false;
};

// What reading a request body came to.
enum class BodyRead { read, too_large, busy, malformed };

using Tick = std::function<asio::awaitable<bool>()>;

// One chunk of a chunked body, and the last one.
std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// What a request gets: an answer, or the head of an event stream with the
// call that fills it.
struct Outcome {
  Outcome() = default;
  explicit Outcome(HttpResponse r, bool close_after = false) : response(std::move(r)), close(close_after) {}

  HttpResponse response;
  // Close the connection after answering: its body was left unread.
  bool close = false;
  std::optional<McpTransport::Call> stream;
  server::RequestContext ctx;
};

// "host:port" into its two parts; brackets around an IPv6 address go.
std::pair<std::string, std::string> split_bind_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw velmora::Error("invalid socket address");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto number = velmora::text::parse_u64(port);
  if (!number || *number > 65535) throw velmora::Error("invalid port value");
  return {std::string(host), std::string(port)};
}

bool expects_continue(const HttpRequest& head) {
  auto it = head.find(http::field::expect);
  return it != head.end() && velmora::text::iequals_ascii(velmora::text::trim(it->value()), "100-continue");
}

HttpResponse body_too_large() {
  return text_response(http::status::payload_too_large,
                       "Failed to buffer the request body: length limit exceeded");
}

HttpResponse malformed_request() {
  return text_response(http::status::bad_request, "Bad Request");
}

HttpResponse bodies_busy() {
  auto res = text_response(http::status::service_unavailable,
                           "Too many request bodies are being received; retry later");
  res.set(http::field::retry_after, std::to_string(kBusyRetryAfter.count()));
  return res;
}

// The answer to a body that was not read whole, if any; the connection closes
// after it, since the rest of the body is still on the wire.
std::optional<Outcome> body_refusal(BodyRead read) {
  switch (read) {
    case BodyRead::read:
      break;
    case BodyRead::too_large:
      return Outcome{body_too_large(), true};
    case BodyRead::busy:
      return Outcome{bodies_busy(), true};
    case BodyRead::malformed:
      return Outcome{malformed_request(), true};
  }
  return std::nullopt;
}

// The answer to a request head that could not be read, if it gets one: a
// head over the limit gets 431, one that does not parse 400. A connection
// that ended, failed or timed out gets none.
std::optional<HttpResponse> head_refusal(const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    return text_response(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
  }
  if (ec.category() != beast::error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  return malformed_request();
}

// Whether a body failed to read because it is not well framed (a chunk that
// does not parse, ...), rather than because its connection failed or ended.
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// RFC 9112 6.3: a request whose Transfer-Encoding does not end in chunked
// (or names chunked twice) has no length that can be trusted: what the
// client meant as its body would be read as the next request.
bool has_untrusted_framing(const Parser& parser) {
  return parser.get().count(http::field::transfer_encoding) > 0 && !parser.chunked();
}

// Tool calls wait on the tracker: they run on the tool threads, in their
// user's turn. Other requests are quick and run with the handlers.
bool is_tool_call(const Json& message) {
  auto method = message.find("method");
  return method != message.end() && *method == "tools/call";
}

std::size_t connection_cap(std::uint64_t open_files) {
  // A tiny limit still leaves half of it for the rest of the process.
  return static_cast<std::size_t>(open_files > 2 * kReservedFiles ? open_files - kReservedFiles
                                                                  : open_files / 2);
}

std::size_t default_max_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return connection_cap(std::uint64_t{1} << 20);
  }
  return connection_cap(limit.rlim_cur);
}

}  // namespace

struct HttpService::Impl {
  explicit Impl(ServiceOptions opts)
      : options(opts),
        max_connections(opts.max_connections == 0 ? default_max_connections() : opts.max_connections),
        io(std::make_shared<asio::io_context>()),
        acceptor(asio::make_strand(*io)),
        drain_timer(acceptor.get_executor()),
        sweep_timer(acceptor.get_executor()),
        pool(opts.workers == 0 ? default_workers() : opts.workers),
        sign_in(opts.sign_in_threads),
        tool_calls(ToolCallQueue::Limits{opts.tool_threads, opts.tool_calls_per_user,
                                         opts.tool_calls_waiting_per_user, kToolThreadIdleLifetime}),
        mcp_bodies(opts.buffered_mcp_bodies_limit),
        large_bodies(opts.buffered_large_bodies_limit),
        small_bodies(opts.buffered_small_bodies_limit) {}

  ServiceOptions options;
  std::size_t max_connections;
  // Shared so that the shutdown trigger can tell whether it is still there.
  std::shared_ptr<asio::io_context> io;
  tcp::acceptor acceptor;  // on its strand, with the shutdown timers
  asio::steady_timer drain_timer;
  asio::steady_timer sweep_timer;
  WorkerPool pool;
  // Routes that wait on Hub (the sign-in callback): a slow Hub holds only
  // these threads, never the bearer check or session set-up.
  WorkerPool sign_in;
  ToolCallQueue tool_calls;
  std::optional<Router> router;
  // Request bodies held at once: /mcp bodies (their bearer was checked from
  // the head), and the others, large and small apart.
  BodyShare mcp_bodies;
  BodyShare large_bodies;
  BodyShare small_bodies;
  // Set at the end of the shutdown grace: calls still running end with the
  // shutdown error.
  std::atomic<bool> ending_calls{false};
  std::atomic<bool> stopping{false};
  // Set the moment shutdown is asked for, before `begin_shutdown` runs on the
  // acceptor's strand: every answer from then on closes its connection.
  std::atomic<bool> closing{false};
  bool refusing = false;  // at the cap with no idle connection; on the acceptor's strand
  std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;  // guarded by mutex
  // Every open connection, in one of two orders (guarded by mutex): those
  // waiting for their client's bytes, between requests or inside a head or a
  // body, the one quiet longest first; and those whose answer is being made
  // or sent, which the cap never closes.
  std::list<Connection*> quiet;
  std::list<Connection*> answering;

  // `work` as a task for a pool, run inside the request's spans, and the
  // handoff that tells its end.
  std::pair<std::shared_ptr<Handoff>, std::function<void()>> hand_off(const asio::any_io_executor& ex,
                                                                      const velmora::log::SpanStack& spans,
                                                                      std::function<void()> work);
  // Waits until the work is done and rethrows its failure. Meanwhile `tick`
  // (when given) runs every `interval`; when it returns false the wait ends
  // early (client_gone). With a connection, the wait also ends when shutdown
  // ends the calls still running, and it ends at once (client_gone) when the
  // client closes the connection.
  asio::awaitable<Waited> await_done(Handoff& handoff, std::chrono::milliseconds interval, const Tick* tick,
                                     Connection* conn = nullptr);
  std::shared_ptr<PeerWatch> watch_peer(Connection& conn, Handoff& handoff);

  // The result of `work`, computed on the worker pool (or on `on`).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> offload(const velmora::log::SpanStack& spans, F work,
                                                    WorkerPool* on = nullptr) {
    using R = std::invoke_result_t<F&>;
    auto result = std::make_shared<std::optional<R>>();
    auto ex = co_await asio::this_coro::executor;
    auto [handoff, task] =
        hand_off(ex, spans, [result, work = std::move(work)]() mutable { result->emplace(work()); });
    (on != nullptr ? *on : pool).submit(std::move(task));
    co_await await_done(*handoff, std::chrono::hours(24), nullptr);
    co_return std::move(**result);
  }

  asio::awaitable<bool> send(Connection& conn, std::string bytes);
  void bind(std::string_view bind_addr);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> sweep_loop();
  asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn);
  asio::awaitable<bool> handle(Connection& conn, beast::flat_buffer& buffer, Parser& parser);
  asio::awaitable<Outcome> route(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                 const RequestTrace& trace);
  asio::awaitable<Outcome> mcp(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                               const RequestTrace& trace);
  // Reads a request head as async_read_header does, and the connection is
  // heard at each piece that arrives: a head sent slowly is not quiet.
  asio::awaitable<beast::error_code> read_head(Connection& conn, beast::flat_buffer& buffer, Parser& parser);
  asio::awaitable<BodyRead> read_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                      std::size_t limit, std::chrono::seconds timeout, BodyHold& hold);
  // The share a body of a request without a checked bearer counts against.
  BodyShare& anonymous_share(const Parser& parser);
  // The connection waits for its client's bytes again: it goes last among
  // the quiet ones.
  void heard(Connection& conn);
  // Its answer is being made: the cap leaves it until it waits again.
  void answering_now(Connection& conn);
  // Makes room for one more connection at the cap: the connection quiet
  // longest is closed. False when every connection is answering.
  bool evict_quietest();
  asio::awaitable<bool> stream_answer(Connection& conn, const HttpRequest& request, Outcome& outcome,
                                      RequestTrace& trace);
  void begin_shutdown();
  asio::awaitable<void> drain();
  void forget(const std::shared_ptr<Connection>& conn);
};

std::pair<std::shared_ptr<Handoff>, std::function<void()>> HttpService::Impl::hand_off(
    const asio::any_io_executor& ex, const velmora::log::SpanStack& spans, std::function<void()> work) {
  auto handoff = std::make_shared<Handoff>(ex);
  auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  std::function<void()> task = [handoff, tracked, spans, work = std::move(work)] {
    std::exception_ptr error;
    {
      velmora::log::SpanScope scope(spans);
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
    }
    asio::post(tracked, [handoff, error] {
      handoff->error = error;
      handoff->done = true;
      handoff->wake.cancel();
    });
  };
  return {std::move(handoff), std::move(task)};
}

asio::awaitable<Waited> HttpService::Impl::await_done(Handoff& handoff, std::chrono::milliseconds interval,
                                                      const Tick* tick, Connection* conn) {
  const bool ends_at_shutdown = conn != nullptr;
  std::shared_ptr<PeerWatch> peer;
  if (conn != nullptr) peer = watch_peer(*conn, handoff);
  // The watch ends with the wait, however it ends.
  struct EndWatch {
    std::shared_ptr<PeerWatch>& peer;
    Connection* conn;
    ~EndWatch() {
      if (!peer) return;
      peer->wake = nullptr;
      beast::error_code ignored;
      conn->stream.socket().cancel(ignored);
    }
  } end_watch{peer, conn};
  while (!handoff.done) {
    if (ends_at_shutdown && ending_calls) co_return Waited::shutting_down;
    if (peer && peer->closed) co_return Waited::client_gone;
    handoff.wake.expires_after(interval);
    auto [ec] = co_await handoff.wake.async_wait(use_tuple);
    if (handoff.done) break;
    if (ends_at_shutdown && ending_calls) co_return Waited::shutting_down;
    if (peer && peer->closed) co_return Waited::client_gone;
    if (!ec && tick != nullptr && !co_await (*tick)()) co_return Waited::client_gone;
  }
  if (handoff.error) std::rethrow_exception(handoff.error);
  co_return Waited::done;
}

std::shared_ptr<PeerWatch> HttpService::Impl::watch_peer(Connection& conn, Handoff& handoff) {
  auto peer = std::make_shared<PeerWatch>();
  peer->wake = &handoff.wake;
  auto& socket = conn.stream.socket();
  // Runs on the connection's strand, like the wait itself.
  socket.async_wait(tcp::socket::wait_read, [peer, fd = socket.native_handle()](const beast::error_code& ec) {
    if (ec || peer->wake == nullptr) return;
    // Readable while a call is waited for: the client closed (or reset) the
    // connection, or sent more (a pipelined request, left for later).
    char byte = 0;
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      peer->closed = true;
      peer->wake->cancel();
    }
  });
  return peer;
}

asio::awaitable<bool> HttpService::Impl::send(Connection& conn, std::string bytes) {
  conn.stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(bytes), use_tuple);
  co_return !ec;
}

void HttpService::Impl::bind(std::string_view bind_addr) {
  auto [host, port] = split_bind_address(bind_addr);
  tcp::resolver resolver(*io);
  beast::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) throw velmora::Error(ec.message());
  if (results.empty()) throw velmora::Error("could not resolve to any address");
  beast::error_code last;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    beast::error_code step;
    acceptor.open(endpoint.protocol(), step);
    if (!step) acceptor.set_option(asio::socket_base::reuse_address(true), step);
    if (!step) acceptor.bind(endpoint, step);
    if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
    if (!step) return;
    last = step;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  throw velmora::Error(last.message());
}

asio::awaitable<void> HttpService::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(*io), use_tuple);
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: the listener stays; give the
      // connections in progress a moment to end.
      velmora::log::warn(log_target, "accepting a connection failed", {{"error", ec.message()}});
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Answers are small and written whole: Nagle's delay would only hold
    // each one back until the client's delayed acknowledgement.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::size_t open_now = 0;
    {
      std::lock_guard lock(mutex);
      open_now = connections.size();
    }
    if (open_now >= max_connections && !evict_quietest()) {
      // Every connection is busy with a request: this one waits for none.
      // Logged once per stretch at the cap, not once per connection.
      if (!refusing) {
        velmora::log::warn(log_target, "refusing connections: every connection at the cap is busy",
                           {{"connections", static_cast<std::uint64_t>(open_now)}});
      }
      refusing = true;
      socket.close(ignored);
      continue;
    }
    refusing = false;
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex);
      connections.insert(conn);
      conn->place = quiet.insert(quiet.end(), conn.get());
      conn->quiet = true;
    }
    asio::co_spawn(conn->stream.get_executor(), run_connection(conn), asio::detached);
  }
}

bool HttpService::Impl::evict_quietest() {
  std::shared_ptr<Connection> quietest;
  {
    std::lock_guard lock(mutex);
    if (quiet.empty()) return false;
    Connection* chosen = quiet.front();
    // Chosen once: until it hears from its client, the next accept picks
    // another.
    answering.splice(answering.end(), quiet, quiet.begin());
    chosen->quiet = false;
    chosen->evicted = true;
    quietest = chosen->shared_from_this();
  }
  asio::post(quietest->stream.get_executor(), [quietest] {
    // Bytes that came meanwhile put it back in the order, unmarked: it goes on.
    if (quietest->evicted) quietest->stream.cancel();
  });
  return true;
}

void HttpService::Impl::heard(Connection& conn) {
  std::lock_guard lock(mutex);
  quiet.splice(quiet.end(), conn.quiet ? quiet : answering, conn.place);
  conn.quiet = true;
  conn.evicted = false;
}

void HttpService::Impl::answering_now(Connection& conn) {
  std::lock_guard lock(mutex);
  answering.splice(answering.end(), conn.quiet ? quiet : answering, conn.place);
  conn.quiet = false;
  conn.evicted = false;
}

asio::awaitable<void> HttpService::Impl::sweep_loop() {
  while (!stopping) {
    sweep_timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        kSweepInterval, router->mcp().sessions().limits().idle_limit));
    co_await sweep_timer.async_wait(use_tuple);
    if (stopping) co_return;
    if (auto ended = router->mcp().sessions().sweep(); ended > 0) {
      velmora::log::debug(log_target, "ended idle MCP sessions",
                          {{"count", static_cast<std::uint64_t>(ended)}});
    }
  }
}

void HttpService::Impl::forget(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mutex);
  (conn->quiet ? quiet : answering).erase(conn->place);
  connections.erase(conn);
  if (stopping && connections.empty()) {
    asio::post(acceptor.get_executor(), [this] { drain_timer.cancel(); });
  }
}

asio::awaitable<void> HttpService::Impl::run_connection(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  // Whether the client may still be sending what was not read.
  bool unread = false;
  try {
    while (!stopping) {
      Parser parser;
      parser.header_limit(kHeadLimit);
      // Each route sets its own limit once the head has been read.
      parser.body_limit(boost::none);
      heard(*conn);
      conn->idle_since = steady_ticks();
      conn->stream.expires_after(kHeadTimeout);
      const beast::error_code ec = co_await read_head(*conn, buffer, parser);
      conn->idle_since = 0;
      if (ec) {
        if (auto refusal = head_refusal(ec); refusal && !conn->evicted) {
          answering_now(*conn);
          refusal->keep_alive(false);
          conn->stream.expires_after(kWriteTimeout);
          co_await http::async_write(conn->stream, *refusal, use_tuple);
          unread = true;
        }
        break;
      }
      answering_now(*conn);
      if (!co_await handle(*conn, buffer, parser)) {
        unread = !parser.is_done() || conn->refused;
        break;
      }
    }
  } catch (const std::exception& e) {
    velmora::log::debug(log_target, "connection ended by an I/O failure", {{"error", std::string(e.what())}});
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with unread bytes (a refused body) would reset the connection
  // and could destroy the answer before the client reads it: read what the
  // client still sends, for a short while, first.
  if (!stopping && unread && !conn->evicted) {
    // It is closing: the cap may close it first.
    heard(*conn);
    conn->stream.expires_after(kLingerTimeout);
    std::array<char, 16 * 1024> scratch;
    for (;;) {
      auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) break;
    }
  }
  conn->stream.close();
  forget(conn);
}

asio::awaitable<beast::error_code> HttpService::Impl::read_head(Connection& conn, beast::flat_buffer& buffer,
                                                                Parser& parser) {
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return beast::error_code{};
      if (!ec && used > 0) continue;
    }
    auto [ec, n] =
        co_await conn.stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), use_tuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // As Beast's reader: the end before any byte ends the stream; inside
      // a head, it cuts the message short.
      if (!parser.got_some()) co_return http::error::end_of_stream;
      beast::error_code at_end;
      parser.put_eof(at_end);
      co_return at_end;
    }
    if (ec) co_return ec;
    heard(conn);
  }
}

BodyShare& HttpService::Impl::anonymous_share(const Parser& parser) {
  const auto length = parser.content_length();
  return length && *length <= kSmallBodyBytes ? small_bodies : large_bodies;
}

asio::awaitable<BodyRead> HttpService::Impl::read_body(Connection& conn, beast::flat_buffer& buffer,
                                                       Parser& parser, std::size_t limit,
                                                       std::chrono::seconds timeout, BodyHold& hold) {
  if (parser.is_done()) co_return BodyRead::read;
  const auto length = parser.content_length();
  if (length && *length > limit) co_return BodyRead::too_large;
  parser.body_limit(limit);
  // Read a large body in large pieces.
  if (length.value_or(0) > kLargeBody) buffer.reserve(kLargeBody);
  if (expects_continue(parser.get()) && !co_await send(conn, "HTTP/1.1 100 Continue\r\n\r\n")) {
    throw beast::system_error(asio::error::connection_reset);
  }
  heard(conn);
  conn.stream.expires_after(timeout);
  // The body holds its share piece by piece, as its bytes arrive.
  while (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(conn.stream, buffer, parser, use_tuple);
    if (ec == http::error::body_limit) co_return BodyRead::too_large;
    if (ec && is_malformed(ec)) co_return BodyRead::malformed;
    if (ec) throw beast::system_error(ec);
    if (!hold.hold(parser.get().body().size())) co_return BodyRead::busy;
    if (!parser.is_done()) heard(conn);
  }
  answering_now(conn);
  co_return BodyRead::read;
}

asio::awaitable<Outcome> HttpService::Impl::route(Connection& conn, beast::flat_buffer& buffer,
                                                  Parser& parser, const RequestTrace& trace) {
  const HttpRequest& request = parser.get();
  if (has_untrusted_framing(parser)) co_return Outcome{malformed_request(), true};
  if (is_cors_preflight(request)) co_return Outcome{cors_preflight()};
  const auto match = router->match(request.method(), request_path(request.target()));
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
      co_return co_await mcp(conn, buffer, parser, trace);
    case Kind::route:
      break;
  }
  const Route& row = *match.route;
  // Held until the handler has read the body.
  BodyHold hold(anonymous_share(parser));
  if (row.method != http::verb::get) {
    const std::size_t limit = row.body_limit != 0 ? row.body_limit : router->body_limit();
    const BodyRead read = co_await read_body(conn, buffer, parser, limit, kBodyTimeout, hold);
    if (auto refusal = body_refusal(read)) co_return std::move(*refusal);
  }
  if (row.on_io_thread) {
    velmora::log::SpanScope scope(trace.spans());
    co_return Outcome{row.handler(request)};
  }
  // Lambdas go to co_await as named values: g++ 12 mishandles temporaries
  // with captures inside a co_await expression.
  auto handler = [&row, &request] { return row.handler(request); };
  auto response = co_await offload(trace.spans(), std::move(handler), row.calls_hub ? &sign_in : nullptr);
  co_return Outcome{std::move(response)};
}

asio::awaitable<Outcome> HttpService::Impl::mcp(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                                const RequestTrace& trace) {
  const HttpRequest& request = parser.get();
  auto check = [this, &request] { return router->gate()(request.base()); };
  auto gate = co_await offload(trace.spans(), std::move(check));
  // A refused request's body is never read.
  if (gate.refusal) co_return Outcome{std::move(*gate.refusal)};
  server::RequestContext ctx{gate.principal};
  const SessionOwner owner = owner_of(ctx);
  McpTransport& transport = router->mcp();
  if (auto refusal = transport.check_head(request)) co_return Outcome{std::move(*refusal)};
  if (request.method() == http::verb::delete_) co_return Outcome{transport.end_session(request, owner)};
  BodyHold hold(mcp_bodies);
  const BodyRead read =
      co_await read_body(conn, buffer, parser, router->mcp_body_limit(), kMcpBodyTimeout, hold);
  if (auto refusal = body_refusal(read)) co_return std::move(*refusal);
  auto accept = [this, &transport, &request, ctx, owner] {
    auto accepted = transport.accept(request, ctx, owner);
    // A notification may have cancelled calls still waiting for their turn:
    // they leave the queue now.
    if (auto* answer = std::get_if<HttpResponse>(&accepted);
        answer != nullptr && answer->result() == http::status::accepted) {
      tool_calls.drop_cancelled(owner);
    }
    return accepted;
  };
  auto accepted = co_await offload(trace.spans(), std::move(accept));
  // The message is parsed: its text is not kept while the call runs.
  std::string().swap(parser.get().body());
  hold.release();
  if (auto* answer = std::get_if<HttpResponse>(&accepted)) co_return Outcome{std::move(*answer)};
  Outcome outcome{HttpResponse{http::status::ok, 11}};
  outcome.stream = std::move(std::get<McpTransport::Call>(accepted));
  outcome.ctx = std::move(ctx);
  co_return outcome;
}

asio::awaitable<bool> HttpService::Impl::handle(Connection& conn, beast::flat_buffer& buffer,
                                                Parser& parser) {
  RequestTrace trace = trace_requests(parser.get());
  Outcome outcome;
  try {
    outcome = co_await route(conn, buffer, parser, trace);
  } catch (const beast::system_error&) {
    throw;  // the connection failed; nothing can be answered
  } catch (const std::exception& e) {
    // A handler's broken invariant: only this request fails.
    velmora::log::SpanScope scope(trace.spans());
    velmora::log::error(log_target, "request failed", {{"error", std::string(e.what())}});
    outcome = Outcome{empty_response(http::status::internal_server_error)};
  }
  const HttpRequest& request = parser.get();
  if (!parser.is_done()) outcome.close = true;
  conn.refused = outcome.close;
  if (outcome.stream) co_return co_await stream_answer(conn, request, outcome, trace);

  HttpResponse& response = outcome.response;
  add_cors_headers(request, response);
  response.keep_alive(request.keep_alive() && !outcome.close && !closing);
  // HEAD: the GET answer's head, Content-Length included, without its body.
  if (request.method() == http::verb::head) response.body().clear();
  trace.handled(response.result_int());
  conn.stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(conn.stream, response, use_tuple);
  co_return !ec && response.keep_alive();
}

asio::awaitable<bool> HttpService::Impl::stream_answer(Connection& conn, const HttpRequest& request,
                                                       Outcome& outcome, RequestTrace& trace) {
  McpTransport& transport = router->mcp();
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
    auto opened = co_await offload(trace.spans(), std::move(open));
    call.entry = std::move(opened.entry);
    answer = std::move(opened.answer);
  }

  // The head by hand: the stream's framing is plain text.
  http::fields head;
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  if (answer && call.entry) head.set(kSessionIdHeader, call.entry->id());
  add_cors_headers(request, head);
  const bool keep_alive = request.keep_alive() && !outcome.close && !closing;
  if (!keep_alive) head.set(http::field::connection, "close");
  head.set(http::field::transfer_encoding, "chunked");
  trace.handled(200);
  std::string head_text = "HTTP/1.1 200 OK\r\n";
  for (const auto& field : head) {
    head_text.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  head_text += "\r\n";
  // A first event with an id and empty data, so that a client could resume.
  if (!co_await send(conn, head_text + chunk(sse_event(next_event_id(), "", "")))) co_return false;

  if (!answer) {
    McpSessions::Busy busy(transport.sessions(), call.entry);
    auto result = std::make_shared<std::optional<Json>>();
    const Json id = call.message.value("id", Json(nullptr));
    const bool tool_call = is_tool_call(call.message);
    auto handle_call = [result, entry = call.entry, message = std::move(call.message), ctx, busy] {
      try {
        *result = entry->session().handle(message, ctx);
      } catch (const std::exception& e) {
        *result = server::make_error_response(message.value("id", Json(nullptr)), error::internal_error(e));
      }
    };
    auto ex = co_await asio::this_coro::executor;
    auto [handoff, task] = hand_off(ex, trace.spans(), std::move(handle_call));
    auto submitted = ToolCallQueue::Submitted::accepted;
    if (tool_call) {
      auto cancelled = [entry = call.entry, id] { return entry->session().is_cancelled(id); };
      submitted = tool_calls.submit(owner, ToolCallQueue::Call{std::move(task), std::move(cancelled)});
    } else {
      pool.submit(std::move(task));
    }
    Waited waited = Waited::done;
    if (submitted != ToolCallQueue::Submitted::refused) {
      conn.stream.expires_never();
      const Tick comment = [this, &conn]() { return send(conn, chunk(": keep-alive\n\n")); };
      conn.call = handoff.get();
      waited = co_await await_done(*handoff, transport.keep_alive(), &comment, &conn);
      conn.call = nullptr;
    }
    if (waited == Waited::client_gone) {
      // The client went away: the answer has nowhere to go, and a call that
      // still waits for its turn leaves the queue without reaching the
      // tracker.
      call.entry->session().abandon(id);
      if (tool_call) tool_calls.drop_cancelled(owner);
      co_return false;
    }
    if (submitted == ToolCallQueue::Submitted::refused) {
      // The user's queue is full (or the service is stopping): the call
      // never runs; the client may try again later.
      call.entry->session().request_dropped(id);
      waited = ending_calls ? Waited::shutting_down : Waited::done;
      answer = server::make_error_response(
          id,
          error::McpError{kToolCallsBusyCode, "too many tool calls waiting; try again later", std::nullopt});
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
  std::string tail;
  if (answer && !answer->is_null()) {
    tail = chunk(
        sse_event(next_event_id(), "message", answer->dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  tail += kLastChunk;
  const bool sent = co_await send(conn, std::move(tail));
  co_return sent&& keep_alive && !outcome.close;
}

void HttpService::Impl::begin_shutdown() {
  closing = true;
  if (stopping.exchange(true)) return;
  beast::error_code ignored;
  acceptor.close(ignored);
  sweep_timer.cancel();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    open.assign(connections.begin(), connections.end());
  }
  // Connections waiting for their next request end now; the others after
  // their answer.
  for (auto& conn : open) {
    asio::post(conn->stream.get_executor(), [conn] {
      if (conn->idle_since != 0) conn->stream.cancel();
    });
  }
  asio::co_spawn(acceptor.get_executor(), drain(), asio::detached);
}

asio::awaitable<void> HttpService::Impl::drain() {
  auto wait_until = [this](std::chrono::steady_clock::time_point deadline) -> asio::awaitable<bool> {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (connections.empty()) co_return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      drain_timer.expires_at(deadline);
      co_await drain_timer.async_wait(use_tuple);
    }
  };
  if (!co_await wait_until(std::chrono::steady_clock::now() + options.shutdown_grace)) {
    // Calls still running after the grace: their streams end with the
    // shutdown error rather than with nothing. Calls still waiting for their
    // turn never start.
    ending_calls = true;
    tool_calls.close();
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      open.assign(connections.begin(), connections.end());
    }
    for (auto& conn : open) {
      asio::post(conn->stream.get_executor(), [conn] {
        if (conn->call != nullptr) conn->call->wake.cancel();
      });
    }
    co_await wait_until(std::chrono::steady_clock::now() + kShutdownFlush);
  }
  io->stop();
}

HttpService::HttpService(std::string_view bind_addr, ServiceOptions options)
    : impl_(std::make_unique<Impl>(options)) {
  impl_->bind(bind_addr);
}

HttpService::~HttpService() = default;

std::uint16_t HttpService::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void HttpService::serve(Router router, ShutdownTrigger& shutdown) {
  Impl& impl = *impl_;
  impl.router.emplace(std::move(router));
  std::optional<asio::signal_set> signals;
  if (shutdown.watch_signals()) {
    signals.emplace(*impl.io, SIGINT, SIGTERM);
    signals->async_wait([&shutdown](const beast::error_code& ec, int) {
      if (!ec) shutdown.fire();
    });
  }
  std::weak_ptr<asio::io_context> io = impl.io;
  auto executor = impl.acceptor.get_executor();
  shutdown.on_fire([io, executor, &impl] {
    // After `serve` has returned the context is gone or stopped for good.
    if (auto alive = io.lock()) {
      impl.closing = true;
      asio::post(executor, [&impl] { impl.begin_shutdown(); });
    }
  });
  asio::co_spawn(executor, impl.accept_loop(), asio::detached);
  asio::co_spawn(executor, impl.sweep_loop(), asio::detached);

  std::exception_ptr failure;
  auto run = [&impl, &failure, &shutdown] {
    for (;;) {
      try {
        impl.io->run();
        return;
      } catch (...) {
        // Coroutines handle their own failures; anything escaping is the
        // server's own fault and ends it.
        static std::mutex guard;
        std::lock_guard lock(guard);
        if (!failure) failure = std::current_exception();
        shutdown.fire();
      }
    }
  };
  const unsigned threads = impl.options.io_threads == 0 ? default_io_threads() : impl.options.io_threads;
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  signals.reset();

  // Streams still open after the grace period end here.
  {
    std::lock_guard lock(impl.mutex);
    for (const auto& conn : impl.connections) {
      beast::error_code ignored;
      conn->stream.socket().close(ignored);
    }
  }
  // No call starts any more. Work that must not be lost ends, what still
  // waits on a peer is stopped, and then every worker is joined: none
  // outlives the state, the store or the logger it uses.
  impl.tool_calls.close();
  if (impl.options.settle) impl.options.settle();
  impl.tool_calls.stop();
  impl.sign_in.stop();
  impl.pool.stop();
  if (failure) std::rethrow_exception(failure);
}

void serve(AppState state, std::shared_ptr<ShutdownTrigger> shutdown) {
  const std::string bind_addr = state.config.bind_addr;
  const std::string public_url = state.config.public_base_url;
  const auto files = raise_open_file_limit();
  ServiceOptions options;
  options.max_connections = connection_cap(files.now);
  velmora::log::info(log_target, files.now > files.before ? "raised the open-file limit" : "open-file limit",
                     {{"limit", files.now},
                      {"was", files.before},
                      {"max_connections", static_cast<std::uint64_t>(options.max_connections)}});
  auto shared = std::make_shared<const AppState>(std::move(state));
  // Registrations left unused and codes and tokens long expired go at once,
  // and then every minute, away from the requests.
  db::Housekeeper housekeeper(
      shared->db,
      db::HousekeepingRules{kUnusedClientLifetimeSeconds, kMaxUnusedClients, kExpiredGrantsKeptSeconds},
      kHousekeepingInterval, shared->now);
  options.settle = [shared] {
    // A Hub refresh in progress may have rotated the user's refresh token
    // at Hub: its answer is stored before the process ends, or the user
    // would have to sign in again.
    if (!shared->refresh_gate->close_and_wait(std::chrono::steady_clock::now() + kHubRefreshShutdownWait)) {
      velmora::log::warn(log_target, "Hub refreshes still in progress at shutdown were given up");
    }
    velmora_client::http::abort_all_requests();
  };
  Router router = build_router(shared);
  std::optional<HttpService> service;
  velmora::with_context(fmt::format("binding HTTP listener on {}", bind_addr),
                        [&] { service.emplace(bind_addr, options); });
  velmora::log::info(log_target, "serving velmora-mcp over HTTP",
                     {{"bind_addr", bind_addr}, {"public", public_url}});
  velmora::with_context("running HTTP server", [&] { service->serve(std::move(router), *shutdown); });
}

}  // namespace velmora_mcp::web
