#pragma once
// The token endpoint of the service's OAuth 2.1 server: the authorization-code
// grant (PKCE S256) and the refresh-token grant with rotation. Clients are
// public: a client is named by the `client_id` field only; no secret and no
// Authorization header is read. A code is exchanged once; a refresh token is
// rotated once. Presented again within the retry window while its successor
// has never been used (the answer was lost, or two refreshes raced), it gets
// that same successor with a new access token; presented again once that
// successor was used, or after the window, it revokes its whole family,
// access tokens included. A disabled user gets no
// token. Every answer carries `Cache-Control: no-store`.

#include <cstdint>
#include <memory>

#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/route.hpp"

namespace velmora_mcp::web {
struct AppState;
}

namespace velmora_mcp::web::oauth_as {

inline constexpr std::int64_t kAccessTokenLifetime = 3600;
inline constexpr std::int64_t kRefreshTokenLifetime = 2592000;  // 30 days

// POST /token with an application/x-www-form-urlencoded body.
HttpResponse token(const AppState& state, const HttpRequest& request);

// The /token row's `signed_in`: the form is read once. A refresh whose
// refresh token may yield a pair (live, or rotated within the retry window
// with its successor kept) is the work of a signed-in user, as a request
// with a valid bearer is, and is answered at once (one read of the store, by
// the token's hash); any other request gets the handler that answers it
// from that reading.
Recognised recognise_refresh(const std::shared_ptr<const AppState>& state, const HttpRequest& request);

}  // namespace velmora_mcp::web::oauth_as
