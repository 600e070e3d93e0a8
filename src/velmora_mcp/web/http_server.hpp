#pragma once
// The HTTP server core of `vel mcp serve`: Boost.Beast over Asio with C++20
// coroutines. A few I/O threads serve the connections (HTTP/1.1 with
// keep-alive) and never block: handlers, the bearer check and MCP calls run
// on a worker pool, and the connection awaits their result. Every request
// passes the layers of middleware.hpp around the router.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "velmora_mcp/shutdown.hpp"
#include "velmora_mcp/web/router.hpp"

namespace velmora_mcp::web {

struct ServiceOptions {
  unsigned io_threads = 0;  // 0: a few, by the machine's cores
  unsigned workers = 0;     // 0: enough for many calls waiting on the tracker
  // After the shutdown trigger: how long requests in progress may go on
  // before the connections still open are closed.
  std::chrono::milliseconds shutdown_grace{5'000};
};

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

  // Serves until `shutdown` fires (or, when it watches signals, SIGINT or
  // SIGTERM arrives), then stops accepting, lets the requests in progress
  // finish within the grace period, closes what is still open and returns.
  void serve(Router router, ShutdownTrigger& shutdown);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `vel mcp serve` once the state is loaded: builds the router over the
// state, binds ("binding HTTP listener on {}"), logs "serving velmora-mcp
// over HTTP" and serves until the trigger fires ("running HTTP server").
void serve(AppState state, std::shared_ptr<ShutdownTrigger> shutdown);

}  // namespace velmora_mcp::web
