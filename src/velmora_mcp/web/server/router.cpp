/*
 * Builds the HTTP router: `route_table` lays out the handler rows over the shared `AppState`.
 * `build_router(state)` fills `RouterOptions` with that table, the bearer gate and a per-user MCP
 * server factory, and then passes them to the options overload, which creates the `McpTransport`
 * and the `Router`. `Router::match` sorts each request into one of four kinds. MCP paths are
 * checked first for any method, then exact-path rows; a path known only under other methods also
 * yields the list for `Allow`.
 */
#include "velmora_mcp/web/server/router.hpp"

#include "common/error.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/web/admin/admin.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/mcp/bearer_gate.hpp"
#include "velmora_mcp/web/mcp/transport.hpp"
#include "velmora_mcp/web/oauth_as/authorize.hpp"
#include "velmora_mcp/web/oauth_as/metadata.hpp"
#include "velmora_mcp/web/oauth_as/token.hpp"
#include "velmora_mcp/web/oauth_hub/login.hpp"

namespace velmora_mcp::web {

HttpResponse healthz() {
  return text_response(http::status::ok, "ok");
}

// The gate ignores the headers and returns a default-constructed `GateOutcome`, which is enough to
// pass the constructor's non-empty-gate check.
BearerGate admit_without_bearer_check() {
  return [](const http::fields&) { return GateOutcome{}; };
}

// "/mcp" and "/mcp/x" match, "/mcpx" does not, so the latter falls through to the route table.
bool is_mcp_path(std::string_view path) {
  return path == "/mcp" || path.starts_with("/mcp/");
}

Router::Router(std::vector<Route> routes, std::shared_ptr<McpTransport> mcp, BearerGate gate,
               std::size_t body_limit, std::size_t mcp_body_limit)
    : routes_(std::move(routes)),
      mcp_(std::move(mcp)),
      gate_(std::move(gate)),
      body_limit_(body_limit),
      mcp_body_limit_(mcp_body_limit) {
  // An empty `std::function` is refused here, so `gate()` on a constructed `Router` always holds a
  // callable.
  if (!gate_) throw velmora::InvariantError("the /mcp endpoint needs a bearer gate");
}

Router::Match Router::match(http::verb method, std::string_view path) const {
  // MCP paths are claimed before the table and for every method, so a table row under /mcp could
  // never be reached.
  if (is_mcp_path(path)) return Match{Match::Kind::mcp, nullptr, {}};
  // HEAD is looked up as GET, so a GET row answers HEAD, while a path with only a POST row asked
  // with HEAD gets `wrong_method`.
  const auto lookup = method == http::verb::head ? http::verb::get : method;
  std::string allow;
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    // The first row with this path and method wins, so a later duplicate row never runs; the
    // pointer stays valid while this `Router` lives.
    if (route.method == lookup) return Match{Match::Kind::route, &route, {}};
    // Collects every method the path takes, in table order. Example: the GET and POST /authorize
    // rows asked with PUT give "GET,HEAD,POST".
    if (!allow.empty()) allow += ",";
    allow += std::string(http::to_string(route.method));
    if (route.method == http::verb::get) allow += ",HEAD";
  }
  // No row has this path at all; otherwise the path exists only under other methods.
  if (allow.empty()) return Match{Match::Kind::not_found, nullptr, {}};
  return Match{Match::Kind::wrong_method, nullptr, std::move(allow)};
}

std::vector<Route> base_routes() {
  return {{.method = http::verb::get,
           .path = "/healthz",
           .handler = [](const HttpRequest&) { return healthz(); },
           .on_io_thread = true}};
}

std::vector<Route> route_table(const std::shared_ptr<const AppState>& state) {
  // The OAuth metadata, registration, authorization, token, sign-in and
  // admin handlers add one row each, in that order, after the health probe.
  std::vector<Route> routes = base_routes();
  const auto& s = state;
  // Each lambda captures its own copy of the `shared_ptr`, so the `AppState` lives as long as any
  // route holding it.
  routes.push_back({.method = http::verb::get,
                    .path = "/.well-known/oauth-protected-resource",
                    .handler = [s](const HttpRequest&) { return oauth_as::protected_resource_metadata(*s); },
                    .on_io_thread = true});
  routes.push_back(
      {.method = http::verb::get,
       .path = "/.well-known/oauth-authorization-server",
       .handler = [s](const HttpRequest&) { return oauth_as::authorization_server_metadata(*s); },
       .on_io_thread = true});
  // Only /register sets its own `body_limit` here; the other rows keep the `Route` default.
  routes.push_back({.method = http::verb::post,
                    .path = "/register",
                    .handler = [s](const HttpRequest& r) { return oauth_as::register_client(*s, r); },
                    .body_limit = kRegisterBodyLimit});
  routes.push_back({.method = http::verb::get, .path = "/authorize", .handler = [s](const HttpRequest& r) {
                      return oauth_as::authorize(*s, r);
                    }});
  routes.push_back({.method = http::verb::post, .path = "/authorize", .handler = [s](const HttpRequest& r) {
                      return oauth_as::authorize_consent(*s, r);
                    }});
  routes.push_back({.method = http::verb::get,
                    .path = "/oauth/hub/callback",
                    .handler = [s](const HttpRequest& r) { return oauth_as::hub_callback(*s, r); },
                    .calls_hub = true});
  // The `signed_in` hook gets the `shared_ptr` itself rather than the dereferenced state the
  // handler gets.
  routes.push_back({.method = http::verb::post,
                    .path = "/token",
                    .handler = [s](const HttpRequest& r) { return oauth_as::token(*s, r); },
                    .signed_in = [s](const HttpRequest& r) { return oauth_as::recognise_refresh(s, r); }});
  routes.push_back({.method = http::verb::get,
                    .path = "/login",
                    .handler = [](const HttpRequest&) { return admin::login(); },
                    .on_io_thread = true});
  routes.push_back({.method = http::verb::get, .path = "/login/start", .handler = [s](const HttpRequest& r) {
                      return admin::login_start(*s, r);
                    }});
  // Admin rows go last; because `match` takes the first matching row, an admin row repeating an
  // earlier path and method would be shadowed.
  for (auto& route : admin::routes(state)) routes.push_back(std::move(route));
  return routes;
}

// The transport is made before the `Router`, so an empty gate still throws the constructor's
// `InvariantError`, after the transport exists.
Router build_router(RouterOptions options) {
  auto mcp = std::make_shared<McpTransport>(options.public_base_url, std::move(options.new_server),
                                            std::move(options.sessions), options.keep_alive);
  return Router(std::move(options.routes), std::move(mcp), std::move(options.gate), options.body_limit,
                options.mcp_body_limit);
}

// `state` must be non-null, since its config is read directly. Body limits, session limits and
// keep-alive keep the `RouterOptions` defaults.
Router build_router(std::shared_ptr<const AppState> state) {
  RouterOptions options;
  options.routes = route_table(state);
  options.public_base_url = state->config.public_base_url;
  options.gate = auth_mw::require_bearer(state);
  // Each call of the factory builds a fresh per-user server over the same shared state.
  options.new_server = [state] { return server::VelmoraMcpServer::per_user(state); };
  return build_router(std::move(options));
}

}  // namespace velmora_mcp::web
