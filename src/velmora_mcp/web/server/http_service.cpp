#include "velmora_mcp/web/server/http_service.hpp"

#include <fmt/format.h>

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

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "velmora_client/http.hpp"
#include "velmora_mcp/tool_call_queue.hpp"
#include "velmora_mcp/web/mcp/transport.hpp"
#include "velmora_mcp/web/server/accept_batch.hpp"
#include "velmora_mcp/web/server/connection.hpp"
#include "velmora_mcp/web/server/connection_table.hpp"
#include "velmora_mcp/web/server/handoff.hpp"
#include "velmora_mcp/web/server/ledger.hpp"
#include "velmora_mcp/web/server/memory_trim.hpp"
#include "velmora_mcp/web/server/parts.hpp"
#include "velmora_mcp/worker_pool.hpp"

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::string_view log_target = "velmora_mcp::web";
constexpr auto kSweepInterval = std::chrono::seconds(60);
// The most connections taken from the listen queue at one turn.
constexpr std::size_t kAcceptBatch = 64;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

unsigned default_io_threads() {
  return std::clamp(std::thread::hardware_concurrency() / 2, 2u, kMostIoThreads);
}

unsigned default_workers() {
  // Workers mostly wait on the tracker, the store or Hub.
  return std::clamp(std::thread::hardware_concurrency() * 4, 16u, kMostWorkers);
}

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

// The options with the connection cap and the tool threads the process's
// open-file limit allows, unless the cap is given.
ServiceOptions within_open_files(ServiceOptions options) {
  if (options.max_connections != 0) return options;
  rlimit limit{};
  const std::uint64_t open_files = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                                       ? std::uint64_t{1} << 20
                                       : limit.rlim_cur;
  const auto plan = plan_open_files(open_files, options.tool_threads);
  options.max_connections = plan.max_connections;
  options.tool_threads = plan.tool_threads;
  return options;
}

}  // namespace

OpenFilePlan plan_open_files(std::uint64_t open_files, unsigned tool_threads) {
  const std::uint64_t own = kProcessFiles +
                            2 * static_cast<std::uint64_t>(velmora_client::http::kKeptConnections) +
                            kFilesPerOutgoingRequest * kSignInThreads;
  const std::uint64_t per_thread = kFilesPerOutgoingRequest;
  const std::uint64_t fewest = std::min<std::uint64_t>(tool_threads, kFewestToolThreads);
  const std::uint64_t needed = own + 4 * per_thread * fewest;
  if (open_files < needed) {
    throw velmora::Error(fmt::format(
        "the open-file limit ({}) is too low for the HTTP service: it needs at least {} (raise the hard "
        "limit, for example LimitNOFILE=65536 in its systemd unit)",
        open_files, needed));
  }
  const std::uint64_t rest = open_files - own;
  OpenFilePlan plan;
  plan.tool_threads = static_cast<unsigned>(std::min<std::uint64_t>(tool_threads, rest / (4 * per_thread)));
  plan.kept = own + per_thread * plan.tool_threads;
  plan.max_connections = static_cast<std::size_t>(open_files - plan.kept);
  return plan;
}

unsigned request_threads(const ServiceLimits& limits) {
  return (limits.io_threads == 0 ? kMostIoThreads : limits.io_threads) +
         (limits.workers == 0 ? kMostWorkers : limits.workers) + limits.anonymous_threads +
         limits.sign_in_threads + limits.tool_threads;
}

void map_large_blocks_apart() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MemoryTrim::kLarge));
}

// The members that coroutine frames touch come first: C++ destroys members
// in reverse order, so the I/O objects and the io_context (whose end
// destroys the frames still suspended in it) go before them.
struct HttpService::Impl {
  explicit Impl(ServiceOptions given)
      : options(within_open_files(std::move(given))),
        // Heads count on the ledger's part of work without an owner.
        connections(options.max_connections, &ledger),
        ledger(options),
        pool(options.workers == 0 ? default_workers() : options.workers),
        anonymous(options.anonymous_threads, options.anonymous_waiting),
        sign_in(options.sign_in_threads, options.sign_in_waiting),
        tool_calls(ToolCallQueue::Limits{options.tool_threads, options.tool_calls_per_user,
                                         options.tool_calls_waiting_per_user, kToolThreadIdleLifetime}),
        io(std::make_shared<asio::io_context>()),
        acceptor(asio::make_strand(*io)),
        drain_timer(acceptor.get_executor()),
        sweep_timer(acceptor.get_executor()),
        repeats_timer(acceptor.get_executor()),
        trim(acceptor.get_executor(), pool) {}
  // The frames still suspended hold the connections: the table lets go of
  // them first, so that each ends with its frame, inside the io_context.
  ~Impl() { connections.clear(); }

  ServiceOptions options;
  ConnectionTable<Connection> connections;
  Ledger ledger;
  WorkerPool pool;
  WorkerPool anonymous;
  WorkerPool sign_in;
  ToolCallQueue tool_calls;
  std::optional<Router> router;
  ShutdownFlags flags;
  std::optional<ServerParts> parts;  // once serving
  bool refusing = false;             // at the cap with no quiet connection; on the acceptor's strand
  std::shared_ptr<asio::io_context> io;
  tcp::acceptor acceptor;    // on its strand, with the shutdown timers
  tcp protocol = tcp::v4();  // the listener's
  asio::steady_timer drain_timer;
  asio::steady_timer sweep_timer;
  asio::steady_timer repeats_timer;
  MemoryTrim trim;  // its turns on the acceptor's strand

  void bind(std::string_view bind_addr);
  asio::awaitable<void> accept_loop();
  void take(int fd);  // on the acceptor's strand, as the two below
  void take(tcp::socket socket);
  asio::awaitable<void> sweep_loop();
  asio::awaitable<void> repeats_loop();
  void begin_shutdown();
  asio::awaitable<void> drain();
  void drop_waiting();
};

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
    // Connections already waiting are taken without waiting (see accept_loop).
    if (!step) acceptor.non_blocking(true, step);
    if (!step) {
      protocol = endpoint.protocol();
      return;
    }
    last = step;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  throw velmora::Error(last.message());
}

asio::awaitable<void> HttpService::Impl::accept_loop() {
  for (;;) {
    // Asio's own accept waits without holding a thread, and tries the
    // listen queue before it waits: connections left by a full batch are
    // taken at once.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(*io), use_tuple);
    if (flags.stopping) co_return;
    AcceptBatch batch;
    if (!ec) {
      take(std::move(socket));
      // The connections that queued meanwhile are taken now: one a turn, a
      // crowd reconnecting as fast as it is refused would keep everyone
      // else's new connection waiting in the listen queue behind its own.
      batch = accept_waiting(acceptor.native_handle(), kAcceptBatch - 1, [this](int fd) { take(fd); });
      if (batch.end == BatchEnd::none_waiting || batch.end == BatchEnd::full) continue;
    } else if (ec == asio::error::operation_aborted) {
      co_return;
    }
    // Out of descriptors and the like: the listener stays; give the
    // connections in progress a moment to end. While it lasts this comes
    // ten times a second: written once a second with the count.
    const std::string error = ec ? ec.message() : std::system_category().message(batch.error);
    velmora::log::repeated_event("accepting a connection failed", log_target, velmora::log::Level::warn,
                                 "accepting a connection failed", {{"error", error}});
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
    co_await pause.async_wait(use_tuple);
  }
}

void HttpService::Impl::take(int fd) {
  tcp::socket socket(asio::make_strand(*io));
  beast::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  take(std::move(socket));
}

void HttpService::Impl::take(tcp::socket socket) {
  // Answers are small and written whole: Nagle's delay would only hold
  // each one back until the client's delayed acknowledgement.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(std::move(socket));
  auto admission = connections.admit(conn);
  if (!admission.admitted) {
    // Every connection is busy with a request: this one waits for none.
    // Logged once per stretch at the cap, not once per connection.
    if (!refusing) {
      velmora::log::warn(log_target, "refusing connections: every connection at the cap is busy",
                         {{"connections", static_cast<std::uint64_t>(connections.size())}});
    }
    refusing = true;
    conn->stream.socket().close(ignored);
    return;
  }
  refusing = false;
  if (admission.to_close) end_to_make_room(admission.to_close);
  asio::co_spawn(conn->stream.get_executor(), run_connection(conn, *parts), asio::detached);
}

asio::awaitable<void> HttpService::Impl::sweep_loop() {
  while (!flags.stopping) {
    sweep_timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        kSweepInterval, router->mcp().sessions().limits().idle_limit));
    co_await sweep_timer.async_wait(use_tuple);
    if (flags.stopping) co_return;
    if (auto ended = router->mcp().sessions().sweep(); ended > 0) {
      velmora::log::debug(log_target, "ended idle MCP sessions",
                          {{"count", static_cast<std::uint64_t>(ended)}});
    }
  }
}

// A refusal a crowd repeats is written once a second with its count: the
// count of a crowd's last second is written here, though no refusal
// follows it.
asio::awaitable<void> HttpService::Impl::repeats_loop() {
  while (!flags.stopping) {
    repeats_timer.expires_after(std::chrono::seconds(1));
    co_await repeats_timer.async_wait(use_tuple);
    velmora::log::write_repeats();
  }
}

void HttpService::Impl::begin_shutdown() {
  flags.closing = true;
  if (flags.stopping.exchange(true)) return;
  beast::error_code ignored;
  acceptor.close(ignored);
  sweep_timer.cancel();
  repeats_timer.cancel();
  // Connections waiting for their next request end now; the others after
  // their answer.
  for (auto& conn : connections.snapshot()) {
    asio::post(conn->stream.get_executor(), [conn] {
      if (conn->idle_since != 0) conn->stream.cancel();
    });
  }
  asio::co_spawn(acceptor.get_executor(), drain(), asio::detached);
}

asio::awaitable<void> HttpService::Impl::drain() {
  auto wait_until = [this](std::chrono::steady_clock::time_point deadline) -> asio::awaitable<bool> {
    for (;;) {
      if (connections.empty()) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      drain_timer.expires_at(deadline);
      co_await drain_timer.async_wait(use_tuple);
    }
  };
  if (!co_await wait_until(std::chrono::steady_clock::now() + options.shutdown_grace)) {
    // Calls still running after the grace: their streams end with the
    // shutdown error rather than with nothing. Work still waiting for its
    // turn never starts.
    flags.ending_calls = true;
    drop_waiting();
    for (auto& conn : connections.snapshot()) {
      asio::post(conn->stream.get_executor(), [conn] {
        if (conn->call != nullptr) conn->call->wake.cancel();
      });
    }
    co_await wait_until(std::chrono::steady_clock::now() + kShutdownFlush);
  }
  drop_waiting();
  io->stop();
}

// No answer can be written once the I/O threads stop: what waits for a
// thread would run for nobody, and a code exchange or a refresh would spend
// its single-use credential for an answer never sent. It never starts; what
// runs ends as it would, without waiting for memory that no answer will
// give back.
void HttpService::Impl::drop_waiting() {
  ledger.stop();
  tool_calls.close();
  sign_in.close();
  anonymous.close();
  pool.close();
}

HttpService::HttpService(std::string_view bind_addr, ServiceOptions options)
    : impl_(std::make_unique<Impl>(options)) {
  impl_->bind(bind_addr);
}

HttpService::~HttpService() = default;

std::uint16_t HttpService::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::size_t HttpService::held() const {
  return impl_->ledger.held();
}

void HttpService::serve(Router router, ShutdownTrigger& shutdown) {
  Impl& impl = *impl_;
  impl.router.emplace(std::move(router));
  impl.parts.emplace(ServerParts{
      impl.connections, impl.ledger, impl.trim, impl.pool, impl.anonymous, impl.sign_in, impl.tool_calls,
      *impl.router, impl.flags,
      [&impl] { asio::post(impl.acceptor.get_executor(), [&impl] { impl.drain_timer.cancel(); }); },
      WriteBounds{impl.options.write_quiet_after, impl.options.write_timeout}});
  std::optional<asio::signal_set> signals;
  if (shutdown.watch_signals()) {
    signals.emplace(*impl.io, SIGINT, SIGTERM);
    signals->async_wait([&shutdown](const beast::error_code& ec, int) {
      if (!ec) shutdown.fire();
    });
  }
  // The trigger may fire on any thread, at any time, also while the service
  // is being destroyed: it reaches the service only through this door,
  // which `serve` closes before it returns, waiting for a firing in
  // progress.
  struct Door {
    std::mutex mutex;
    Impl* impl = nullptr;
  };
  auto door = std::make_shared<Door>();
  door->impl = &impl;
  struct CloseDoor {
    Door& door;
    ~CloseDoor() {
      std::lock_guard lock(door.mutex);
      door.impl = nullptr;
    }
  } close_door{*door};
  auto executor = impl.acceptor.get_executor();
  shutdown.on_fire([door, executor] {
    std::lock_guard lock(door->mutex);
    if (door->impl == nullptr) return;
    Impl& open = *door->impl;
    open.flags.closing = true;
    asio::post(executor, [&open] { open.begin_shutdown(); });
  });
  asio::co_spawn(executor, impl.accept_loop(), asio::detached);
  asio::co_spawn(executor, impl.sweep_loop(), asio::detached);
  asio::co_spawn(executor, impl.repeats_loop(), asio::detached);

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
  for (const auto& conn : impl.connections.snapshot()) {
    beast::error_code ignored;
    conn->stream.socket().close(ignored);
  }
  // Nothing starts any more (see drop_waiting). Work that must not be lost
  // ends, what still waits on a peer is stopped, and then every worker is
  // joined: none outlives the state, the store or the logger it uses.
  impl.drop_waiting();
  if (impl.options.settle) impl.options.settle();
  impl.tool_calls.stop();
  impl.sign_in.stop();
  impl.anonymous.stop();
  impl.pool.stop();
  // What was held back of repeated refusals is written before the end.
  velmora::log::end_repeats();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora_mcp::web
