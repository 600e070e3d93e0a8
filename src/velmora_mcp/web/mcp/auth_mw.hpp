#pragma once
// The bearer-token check in front of /mcp: which caller a request's
// `Authorization` header names, without the HTTP framework (the server wraps
// the outcome into its 401 and 500 answers).
//
// Only access tokens the service's own token endpoint issued pass: the token
// is looked up by its SHA-256 in the state store, and it must be live (not
// revoked, `expires_at` not before the current second) and belong to an
// active user. Log target: velmora_mcp::web::auth_mw.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora_mcp::config {
struct HttpConfig;
}

namespace velmora_mcp::web {
struct AppState;
}

namespace velmora_mcp::web::auth_mw {

// The authenticated caller of one /mcp request.
struct Principal {
  std::string client_id;             // the OAuth client the token was issued to
  std::optional<std::string> scope;  // as recorded with the token, not checked
  std::int64_t user_id = 0;          // the `users` row of the signed-in user

  bool operator==(const Principal&) const = default;
};

inline constexpr std::string_view kMalformedToken = "missing or malformed bearer token";
inline constexpr std::string_view kInvalidToken = "the access token is invalid, expired, or revoked";

// Refused with 401 and the challenge; `reason` is one of the two texts above.
struct Unauthorized {
  std::string reason;
};

// The store could not answer: 500 with an empty body. The failure has been
// logged; `message` is its outermost text, never shown to the client.
struct StoreFailure {
  std::string message;
};

using AuthOutcome = std::variant<Principal, Unauthorized, StoreFailure>;

// The token of the first Authorization header value: every byte a tab or in
// 0x20..0x7E, the scheme exactly "Bearer " or "bearer ", the rest trimmed and
// not empty. Anything else is no token.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

// Checks the first Authorization header value of a request. Logs DEBUG
// "rejecting unauthenticated /mcp request" (field `error` = the reason) for
// a refusal and ERROR "access-token lookup failed" (field `error`) for a
// store failure.
AuthOutcome authenticate(const AppState& state, std::optional<std::string_view> authorization);

// The WWW-Authenticate value of a 401: names the protected-resource metadata
// under the public base URL. It says error="invalid_token" also when the
// request carried no token at all.
std::string www_authenticate_challenge(const config::HttpConfig& config);

}  // namespace velmora_mcp::web::auth_mw
