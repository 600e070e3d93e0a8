#pragma once
// Anti-forgery tokens of the service's forms. A form's token is an HMAC under
// the session key over the browser session's own secret, the form's purpose
// and the values the form is bound to (for consent: the client, the redirect
// URI and the PKCE challenge of the request being approved), so a token taken
// from another session, another form or another request does not pass.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/session.hpp"

namespace velmora_mcp::web::csrf {

// The token; none when the session has no secret yet (it was never sealed).
std::optional<std::string> form_token(const session::SessionSigner& signer,
                                      const session::BrowserSession& session, std::string_view purpose,
                                      std::initializer_list<std::string_view> bound);

// Whether `presented` is the form's token, compared in constant time.
bool token_matches(const session::SessionSigner& signer, const session::BrowserSession& session,
                   std::string_view purpose, std::initializer_list<std::string_view> bound,
                   const std::optional<std::string>& presented);

// Whether the request may come from another site: it carries an Origin
// header that is not the service's own (the public base URL's origin).
bool is_cross_site(const http::fields& headers, std::string_view public_base_url);

}  // namespace velmora_mcp::web::csrf
