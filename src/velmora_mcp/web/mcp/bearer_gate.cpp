/*
 * Adapts authenticate to the route layer. require_bearer returns a gate closure that keeps the
 * shared state alive, reads the request's first Authorization header, and maps each outcome either
 * to a principal or to a finished refusal response.
 */
#include "velmora_mcp/web/mcp/bearer_gate.hpp"

#include <type_traits>

#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/mcp/auth_mw.hpp"

namespace velmora_mcp::web::auth_mw {

HttpResponse unauthorized(const config::HttpConfig& config) {
  auto res = text_response(http::status::unauthorized, "Unauthorized");
  res.set(http::field::www_authenticate, www_authenticate_challenge(config));
  return res;
}

BearerGate require_bearer(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](const http::fields& headers) {
    std::optional<std::string_view> authorization;
    // A missing header stays nullopt, which authenticate refuses as a malformed token.
    if (auto it = headers.find(http::field::authorization); it != headers.end()) authorization = it->value();
    return std::visit(
        [&](auto&& outcome) -> GateOutcome {
          using T = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<T, Principal>) {
            return GateOutcome{std::make_shared<const Principal>(std::move(outcome)), std::nullopt};
          } else if constexpr (std::is_same_v<T, Unauthorized>) {
            // The refusal reason is logged by authenticate but not sent; the 401 body built by
            // unauthorized is the fixed text "Unauthorized".
            return GateOutcome{nullptr, unauthorized(state->config)};
          } else {
            return GateOutcome{nullptr, empty_response(http::status::internal_server_error)};
          }
        },
        authenticate(*state, authorization));
  };
}

}  // namespace velmora_mcp::web::auth_mw
