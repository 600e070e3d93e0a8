#pragma once
// The authorization endpoint of the service's OAuth 2.1 server for MCP
// clients. GET /authorize checks the request, sends a browser without a
// signed-in session to Hub, and shows a signed-in person the consent page.
// Only the consent form's POST grants: it must carry the anti-forgery token
// bound to the browser session and to this request, and come from no other
// site. A code is 43 random characters, stored only as its SHA-256, good
// once for 600 seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::db {
struct OAuthClient;
}

namespace velmora_mcp::web {
struct AppState;
}

namespace velmora_mcp::web::oauth_as {

inline constexpr std::int64_t kCodeLifetime = 600;
// The purpose the consent form's anti-forgery token is made for.
inline constexpr std::string_view kConsentPurpose = "consent";

// The parameters of an authorization request (query or consent form); each
// absent when not sent, empty text when sent without a value.
struct AuthorizeParams {
  std::optional<std::string> response_type;
  std::optional<std::string> client_id;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> code_challenge;
  std::optional<std::string> code_challenge_method;
  std::optional<std::string> state;
  std::optional<std::string> scope;
  std::optional<std::string> consent;
};

// GET /authorize.
HttpResponse authorize(const AppState& state, const HttpRequest& request);
// POST /authorize: the consent form.
HttpResponse authorize_consent(const AppState& state, const HttpRequest& request);

// 302 to the client's redirect URI with `error` (and `state` when present).
HttpResponse redirect_error(std::string_view redirect_uri, std::string_view error,
                            const std::optional<std::string>& state);

// `url` with the pairs added to its query (form-encoded, after any query it
// has, before its fragment); absent entries are skipped.
std::string append_query(std::string_view url,
                         const std::vector<std::optional<std::pair<std::string, std::string>>>& pairs);

}  // namespace velmora_mcp::web::oauth_as
