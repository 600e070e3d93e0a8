#pragma once
// The authorization endpoint of the service's OAuth 2.1 server for MCP
// clients. GET /authorize checks the request, sends a browser without a
// signed-in session to Hub, and shows a signed-in person the consent page.
// Only the consent form's POST grants: it must carry the anti-forgery token
// bound to the browser session and to this request, and come from no other
// site. A code is 43 random characters, stored only as its SHA-256, good
// once for 600 seconds.

#include <cstddef>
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

// While its user signs in at Hub, an authorization request waits in the
// browser's session cookie, its query rebuilt from its fields, each value
// URL-encoded (a byte outside A-Z a-z 0-9 "-._~" takes three). A browser
// keeps a cookie whose name, value and attributes take at most 4,096 bytes;
// a longer one it drops, and the sign-in could never come back. So each
// value the cookie carries is bounded once encoded, and a request past a
// bound is refused at /authorize. The cookie at the bounds:
//  - "vel_mcp_session=" (16), the token and the attributes (40,
//    kCookieAttributes) stay below 4,096: the token takes at most 4,039
//    bytes;
//  - the token is base64url(payload) "." base64url(a 32-byte MAC):
//    ceil(4p / 3) + 1 + 43 <= 4,039 holds for a payload p <= 2,996;
//  - the payload's fields but `return_to` at their widest (random texts of
//    22, 43 and 43 characters, four numbers of 20 characters, the names and
//    the JSON's punctuation) take 321 bytes, and `return_to` "/authorize?"
//    11: its query may take 2,664, of which kMaxReturnQuery takes 2,663;
//  - the query's names, "code", "S256" and a code challenge of 128
//    characters take 228, which leaves 2,435 for the four values below:
//    64 + 768 + 1,280 + 256 = 2,368 fit, with room to spare.
// `return_to` holds only these characters, which JSON leaves as they are.
inline constexpr std::size_t kCookieBytesLimit = 4096;
inline constexpr std::size_t kMaxClientIdEncoded = 64;
inline constexpr std::size_t kMaxRedirectUriEncoded = 768;
inline constexpr std::size_t kMaxStateEncoded = 1280;
inline constexpr std::size_t kMaxScopeEncoded = 256;
// What `return_to`'s query may take at most (see above).
inline constexpr std::size_t kMaxReturnQuery = 2663;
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

// The refusal of a redirect URI longer than kMaxRedirectUriEncoded once
// URL-encoded, which no sign-in could carry, or nothing when it fits. Both
// /authorize and /register refuse such a URI in these words, so that a
// client learns it when it registers, not at its first sign-in.
std::optional<std::string> redirect_uri_too_long(std::string_view redirect_uri);

// Where the browser goes once signed in: this request again. Its query
// `raw_query` as it came when the cookie can carry it (within
// kMaxReturnQuery, and only characters JSON leaves as they are), else
// rebuilt from `p`'s fields (those absent left out; `consent` too, which a
// GET never reads), which the bounds above keep within it.
std::string sign_in_return_to(const AuthorizeParams& p, std::string_view raw_query);

// GET /authorize.
HttpResponse authorize(const AppState& state, const HttpRequest& request);
// POST /authorize: the consent form.
HttpResponse authorize_consent(const AppState& state, const HttpRequest& request);

// 302 to the client's redirect URI with `error` (and `state` when present,
// and `description` as error_description when given).
HttpResponse redirect_error(std::string_view redirect_uri, std::string_view error,
                            const std::optional<std::string>& state,
                            const std::optional<std::string>& description = std::nullopt);

// `url` with the pairs added to its query (form-encoded, after any query it
// has, before its fragment); absent entries are skipped.
std::string append_query(std::string_view url,
                         const std::vector<std::optional<std::pair<std::string, std::string>>>& pairs);

}  // namespace velmora_mcp::web::oauth_as
