#pragma once
// The HTTP server of `vel mcp serve`: Boost.Beast over Asio with C++20
// coroutines. A few I/O threads serve the connections (HTTP/1.1 with
// keep-alive) and never block: handlers, the bearer check and MCP calls run
// on pools of threads, and the connection awaits their result. Every request
// passes the layers of middleware.hpp around the router. This file binds,
// accepts and drains; the parts it passes to each connection live beside
// it (parts.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "velmora_mcp/shutdown.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/router.hpp"

namespace velmora_mcp::web {

// The service's limits (limits.hpp), and how it runs.
struct ServiceOptions : ServiceLimits {
  // Open connections at once (0: as plan_open_files shares out the
  // process's open-file limit, which then bounds the tool threads too).
  // At the cap, the connection quiet longest (no byte from its client, and
  // no answer being made or sent) is closed for a new one.
  std::size_t max_connections = 0;
  // An answer whose client takes none of its waiting bytes for
  // `write_quiet_after` leaves its connection quiet for the cap; for
  // `write_timeout`, it is ended.
  std::chrono::milliseconds write_quiet_after = kWriteQuietAfter;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  // After the shutdown trigger: how long requests in progress may go on;
  // then calls still running get the shutdown error and the connections
  // still open are closed.
  std::chrono::milliseconds shutdown_grace = kShutdownGrace;
  // Runs at shutdown once the connections are closed, before the workers are
  // joined: it lets work that must not be lost end, then stops what would
  // keep a worker waiting.
  std::function<void()> settle;
};

// How an open-file limit is shared out: first the process's own
// descriptors, the outgoing connections the tracker's and Hub's transports
// keep for reuse and sign-in's requests to Hub; then the tool threads'
// requests (each thread one at a time), at most a quarter of the rest and
// at most `tool_threads`; client connections get all that is left. So a
// request to the tracker always finds a descriptor, however many clients
// are connected.
struct OpenFilePlan {
  std::uint64_t kept = 0;  // descriptors that are not for client connections
  unsigned tool_threads = 0;
  std::size_t max_connections = 0;
};
// Throws velmora::Error naming the limit needed when `open_files` leaves
// fewer than kFewestToolThreads tool threads.
OpenFilePlan plan_open_files(std::uint64_t open_files, unsigned tool_threads = kToolThreads);

// The threads that work for requests within `limits`, at most: the I/O
// threads and the workers of the bearer check and session set-up (when
// left to the service, as many as it takes on any machine), the anonymous
// and sign-in threads, and the tool threads. The memory bound counts each.
unsigned request_threads(const ServiceLimits& limits);

// Makes the allocator map each block of a large message or answer (1 MiB
// or more) apart from its heaps, for the whole process, so that it goes back
// to the system as it is freed. Left to itself, the allocator raises this
// bound as large blocks come and go, and then keeps them at the top of each
// thread's heap, where a trim never reaches. The service calls it once, as
// it starts.
void map_large_blocks_apart();

class HttpService {
 public:
  // Resolves the "host:port" text (a name through the system resolver) and
  // listens on the first resolved address that binds. Throws "could not
  // resolve to any address", the resolver's error, or the last address's
  // system error.
  explicit HttpService(std::string_view bind_addr, ServiceOptions options = {});
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // The port the listener is bound to.
  std::uint16_t port() const;

  // What the service holds for requests, all owners together, as its
  // ledger counts it (the heads being read included): nothing once every
  // request has ended and its connection has closed.
  std::size_t held() const;

  // Serves until `shutdown` fires (or, when it watches signals, SIGINT or
  // SIGTERM arrives), then stops accepting, lets the requests in progress
  // finish within the grace period, closes what is still open, runs
  // `settle`, joins every worker and returns: no thread of the service
  // outlives it.
  void serve(Router router, ShutdownTrigger& shutdown);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_mcp::web
