#pragma once
// The bearer check in front of /mcp, as an HTTP gate: the outcome of
// `auth_mw::authenticate` turned into the request's principal or into the
// answer that refuses it. The request body is never read when refused.

#include <memory>

#include "velmora_mcp/config.hpp"
#include "velmora_mcp/web/route.hpp"

namespace velmora_mcp::web {
struct AppState;
}

namespace velmora_mcp::web::auth_mw {

// 401 with the OAuth challenge (pointing at the protected-resource
// metadata) and the body "Unauthorized".
HttpResponse unauthorized(const config::HttpConfig& config);

// The gate over the shared state: a principal, 401 as above, or 500 with
// an empty body when the store fails (`authenticate` logs both refusals).
BearerGate require_bearer(std::shared_ptr<const AppState> state);

}  // namespace velmora_mcp::web::auth_mw
