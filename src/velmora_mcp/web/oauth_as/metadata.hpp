#pragma once
// Discovery and registration of MCP clients: the protected-resource metadata
// that the bearer challenge of /mcp points to, the authorization-server
// metadata, and dynamic registration of public clients (no client secret is
// ever issued). Every URL comes from the one public base URL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/limits.hpp"

namespace velmora_mcp::web {
struct AppState;
}

namespace velmora_mcp::web::oauth_as {

// GET /.well-known/oauth-authorization-server.
HttpResponse authorization_server_metadata(const AppState& state);
// GET /.well-known/oauth-protected-resource.
HttpResponse protected_resource_metadata(const AppState& state);

// POST /register: a JSON body {"redirect_uris": [...], "client_name": ...};
// 201 with the new client, or the refusal (415, 400, 422, 400
// "invalid_client_metadata" for a name over its bound, or 400
// "invalid_redirect_uri", also for a redirect URI too long for /authorize).
// The bounds are in limits.hpp and authorize.hpp. Past the bound of unused
// clients, the registration deletes the oldest unused one in its own
// transaction; clients left unused for a day are deleted by the store's
// housekeeping (`db::Housekeeper`), never on this path.
HttpResponse register_client(const AppState& state, const HttpRequest& request);

// Whether a Content-Type names JSON: application/json or application/*+json.
bool is_json_content_type(std::string_view content_type);

// A compact JSON answer with `content-type: application/json`.
HttpResponse json_answer(http::status status, std::string body);

}  // namespace velmora_mcp::web::oauth_as
