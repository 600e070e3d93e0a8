#pragma once
// The route table of the HTTP service and the MCP endpoint mounted beside it.
//
// Rows are matched by exact path, in table order; each row takes one method,
// and a GET row also answers HEAD without the body. A path outside the table
// gets 404 with an empty body, a known path with another method 405 with an
// empty body and `Allow`. "/mcp" and every path below it go to the MCP
// transport behind the bearer check. The server (server/http_service.hpp) runs
// the middleware around all of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/mcp/sessions.hpp"
#include "velmora_mcp/web/route.hpp"

namespace velmora_mcp::web {

class McpTransport;
struct AppState;

// The rows every router starts with: GET /healthz.
std::vector<Route> base_routes();

// The service's route table over the shared state, in order.
std::vector<Route> route_table(const std::shared_ptr<const AppState>& state);

struct RouterOptions {
  std::vector<Route> routes = base_routes();
  std::string public_base_url;
  BearerGate gate;  // required; see admit_without_bearer_check
  ServerFactory new_server;
  McpSessionLimits sessions;
  // Comments on an open event stream while a call runs.
  std::chrono::milliseconds keep_alive{15'000};
  std::size_t body_limit = kBodyLimit;
  std::size_t mcp_body_limit = kMcpBodyLimit;
};

// A gate that lets every request through without a principal. For test
// servers only: `vel` never mounts /mcp without the bearer check.
BearerGate admit_without_bearer_check();

class Router {
 public:
  Router(std::vector<Route> routes, std::shared_ptr<McpTransport> mcp, BearerGate gate,
         std::size_t body_limit, std::size_t mcp_body_limit);

  struct Match {
    enum class Kind { route, mcp, not_found, wrong_method };
    Kind kind;
    const Route* route = nullptr;
    std::string allow;  // wrong_method: the methods the path takes
  };
  Match match(http::verb method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }
  McpTransport& mcp() const { return *mcp_; }
  const BearerGate& gate() const { return gate_; }
  std::size_t body_limit() const { return body_limit_; }
  std::size_t mcp_body_limit() const { return mcp_body_limit_; }

 private:
  std::vector<Route> routes_;
  std::shared_ptr<McpTransport> mcp_;
  BearerGate gate_;
  std::size_t body_limit_;
  std::size_t mcp_body_limit_;
};

// Whether `path` is "/mcp" or below it.
bool is_mcp_path(std::string_view path);

// The service's router over the shared state: the route table, and /mcp
// behind the bearer check with a per-user server for every session.
Router build_router(std::shared_ptr<const AppState> state);
// A router over explicit parts.
Router build_router(RouterOptions options);

// GET /healthz: 200 "ok", text/plain; charset=utf-8.
HttpResponse healthz();

}  // namespace velmora_mcp::web
