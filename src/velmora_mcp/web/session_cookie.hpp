#pragma once
// Reading the browser-session cookie from a request and answering with a
// redirect that sets it.

#include <optional>
#include <string>
#include <string_view>

#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/session.hpp"

namespace velmora_mcp::web::oauth_as {

// The value of cookie `name` in the first Cookie header, unchanged (not
// unquoted, not percent-decoded). Later Cookie headers are not read, and a
// header holding anything but visible ASCII and TAB gives none.
std::optional<std::string> cookie_value(const http::fields& headers, std::string_view name);

// The signed-in browser session of a request, if any: its session cookie
// opens with `signer` at `now` and names a user (during a new sign-in, only
// until the old session's end). A cookie that does not open (tampered,
// expired, another key) counts as none.
std::optional<session::BrowserSession> signed_in_session(const session::SessionSigner& signer,
                                                         const http::fields& headers, std::int64_t now);

// What follows the session cookie's value in its Set-Cookie header.
inline constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; Secure; SameSite=Lax";

// 302 to `location` with an empty body; with a token, Set-Cookie
// "vel_mcp_session={token}; Path=/; HttpOnly; Secure; SameSite=Lax" (left
// out when the token holds a byte no header may carry). A location that is
// no valid header value gets `internal_error` (500) instead.
HttpResponse redirect_with_cookie(std::string_view location, const std::optional<std::string>& token);

}  // namespace velmora_mcp::web::oauth_as
