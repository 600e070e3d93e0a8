#pragma once
// The administration area of the HTTP service: the gate every admin
// handler passes first, the dashboard at GET /admin and its four form
// actions. Log target: velmora_mcp::web::admin.
//
// A visitor who is not an active administrator gets the 403 page; nothing
// redirects to the sign-in page. Every admin form carries the session's
// anti-forgery token and is refused (403, nothing changed) without it or
// when the browser names another site as its Origin. Every answer of the
// area carries `Cache-Control: no-store`.

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora_mcp/db/records.hpp"
#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/route.hpp"
#include "velmora_mcp/web/session.hpp"

namespace velmora_mcp::web {
struct AppState;
}

namespace velmora_mcp::web::admin {

// The purpose every admin form's anti-forgery token is made for.
inline constexpr std::string_view kFormPurpose = "admin";

// Who passed the gate, and the browser session they came with.
struct SignedInAdmin {
  db::User user;
  session::BrowserSession session;
};

// The signed-in active administrator of the request's session cookie, or the
// finished refusal: the 403 page for no session, an unknown user or one who
// is not an active administrator (each logged at WARN), the 500 page when the
// user cannot be loaded. Reads only; sets no cookie.
std::variant<SignedInAdmin, HttpResponse> require_admin(const AppState& state, const http::fields& headers);

// GET /admin: the allowlist, the users with their live access-token counts
// (all taken at one moment), the settings, and who is signed in.
HttpResponse dashboard(const AppState& state, const HttpRequest& request);

// The form actions: each answers 302 to /admin when done.
HttpResponse allowlist_add(const AppState& state, const HttpRequest& request);
HttpResponse allowlist_remove(const AppState& state, const HttpRequest& request);
HttpResponse user_disable(const AppState& state, const HttpRequest& request);
HttpResponse settings_set(const AppState& state, const HttpRequest& request);

// The five rows of the area, in route-table order.
std::vector<Route> routes(const std::shared_ptr<const AppState>& state);

}  // namespace velmora_mcp::web::admin
