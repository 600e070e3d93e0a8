#pragma once
// Signing a person in through Hub with a browser: the sign-in page, the start
// of Hub's authorization-code flow, and Hub's callback, which admits the
// person (bootstrap administrator, allowlisted login, allowlisted e-mail),
// records the user with the user's Hub tokens and marks the browser session
// signed in. Everything a flow needs between start and callback travels in
// the signed session cookie.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "velmora_mcp/db/records.hpp"
#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/hub_client.hpp"
#include "velmora_mcp/web/session.hpp"

namespace velmora_mcp::web {
struct AppState;
}

namespace velmora_mcp::web::oauth_hub {

// Whether the identity may sign in: the bootstrap administrator, else its
// login on the allowlist, else its e-mail address, when Hub verified it, on
// the allowlist (exact texts, no case folding).
bool is_allowed(const HubClient& hub, const db::Pool& pool, const HubIdentity& identity);

struct LoginOutcome {
  enum class Kind {
    admitted,     // `user` holds the stored row; the Hub tokens are stored
    not_allowed,  // nothing was written
    disabled,     // an administrator disabled the user: no Hub token is stored
    banned,       // Hub marks the account banned: nothing was written
  };
  Kind kind = Kind::not_allowed;
  std::optional<db::User> user;
};

// Admission, the user row (email, name and admin flag follow Hub and the
// bootstrap setting at every sign-in; status stays) and the user's Hub tokens.
LoginOutcome complete_login(const HubClient& hub, const db::Pool& pool, const crypto::Crypto& crypto,
                            const HubIdentity& identity, const HubTokens& tokens);

// How the page that starts a sign-in answers a failure of its own: the
// authorization server in plain text, the admin pages with an HTML page.
using FailureAnswer = HttpResponse (*)(std::string_view context, const std::exception& error);

// What the page that starts a sign-in logs once the redirect to Hub stands.
struct SignInLog {
  std::string_view target;
  std::string_view message;
  velmora::log::Fields fields;
};

// Sends the browser to Hub to sign in, to come back to `return_to`: a new
// browser session with Hub's state and PKCE verifier, sealed into the cookie
// of a 302 to Hub. The sign-in gets a lifetime of its own from now: one
// started near the end of an old session must not fail at its callback. A
// browser signed in already (`signed_in`) keeps its user, the end of its
// session and its form secret until the new sign-in completes. `failure`
// answers what stops the start.
HttpResponse start_sign_in(const AppState& state, std::optional<std::string> return_to,
                           const std::optional<session::BrowserSession>& signed_in, FailureAnswer failure,
                           const SignInLog& started);

}  // namespace velmora_mcp::web::oauth_hub

namespace velmora_mcp::web::admin {

// GET /login: the sign-in page, whose link starts a sign-in that returns to /admin.
HttpResponse login();

// The longest `return_to` a sign-in carries in its cookie: a safe local
// path, which JSON writes in at most twice its bytes (a quote takes two),
// beside the session's other fields (321 bytes at their widest): within the
// 2,996 bytes of payload a cookie below 4,096 bytes holds (authorize.hpp).
inline constexpr std::size_t kMaxLoginReturnToBytes = 1024;

// GET /login/start?return_to=...: a new browser session for a Hub sign-in
// (a session that does not open is replaced), then 302 to Hub. A browser
// already signed in keeps its session and goes straight to `return_to`. A
// `return_to` that is not a safe local path becomes "/admin"; a safe one
// longer than kMaxLoginReturnToBytes gets 400.
HttpResponse login_start(const AppState& state, const HttpRequest& request);

}  // namespace velmora_mcp::web::admin

namespace velmora_mcp::web::oauth_as {

// GET /oauth/hub/callback?code=...&state=... (or ?error=...). The state
// (checked against the session's) serves one callback within
// kSignInStateLifetime of its sign-in's start: a second one, or a late one,
// is refused before it reaches Hub. When the store cannot record the state
// as spent, the callback gets 503 with Retry-After and the state stays
// unspent.
HttpResponse hub_callback(const AppState& state, const HttpRequest& request);

}  // namespace velmora_mcp::web::oauth_as
