#pragma once
// The layers around every route, outermost first: the service's request log
// (`trace_requests`), the body limit (applied by the server core while it
// reads), the framework-style request trace, and CORS.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::web {

// Request ids: the first request of the process gets 1.
extern std::atomic<std::uint64_t> REQUEST_SEQ;

// The URI's path without the query; "/" when it has none.
std::string_view request_path(std::string_view target);

// The logs of one request: span "http_request" (request_id, method, path) at
// DEBUG for exactly "/healthz" and INFO otherwise (target
// velmora_mcp::web), with event "handled request" (status, latency_ms) at
// the same level once the response head is ready; inside it the request
// trace (target velmora_http): span "request" and the events "started
// processing request" and "finished processing request" at DEBUG, "response
// failed" at ERROR for a 5xx answer. Query strings are never logged.
class RequestTrace {
 public:
  explicit RequestTrace(const HttpRequest& head);

  std::uint64_t id() const { return id_; }
  // The open spans, to re-enter on whatever thread works for the request.
  const velmora::log::SpanStack& spans() const { return spans_; }

  // The response head is ready (for an event stream: when it starts).
  void handled(unsigned status);

 private:
  std::uint64_t id_;
  velmora::log::Level level_;
  bool traced_;  // the request trace is on (DEBUG for its target)
  std::chrono::steady_clock::time_point start_;
  velmora::log::SpanStack spans_;
};

// Opens the logs of a request (takes its id from REQUEST_SEQ).
RequestTrace trace_requests(const HttpRequest& head);

// CORS: any origin, methods GET, POST, OPTIONS, request headers
// authorization and content-type; no credentials, no exposed headers, no
// max-age.
bool is_cors_preflight(const HttpRequest& head);
HttpResponse cors_preflight();
// Access-Control-Allow-Origin: * on the answer to a request with an Origin.
void add_cors_headers(const http::fields& request, http::fields& response);

}  // namespace velmora_mcp::web
