#pragma once
// Anti-forgery tokens of the service's forms. A token binds a form to one
// browser session: it is an HMAC under the session key over the session's
// own random secret and the form's purpose, so another site can neither
// read nor make one, and a token of one session is worth nothing in
// another.

#include <initializer_list>
#include <string>
#include <string_view>

#include "velmora_mcp/web/session.hpp"

namespace velmora_mcp::web::anti_forgery {

// The token of a form of `session` for `purpose` (its parts are joined
// unambiguously, so a consent form can bind the request it approves).
// Empty when the session has no secret: such a session can post no form.
std::string token(const session::SessionSigner& signer, const session::BrowserSession& session,
                  std::initializer_list<std::string_view> purpose);

// Whether `presented` is that token, compared in constant time. Never true
// for a session without a secret.
bool verify(const session::SessionSigner& signer, const session::BrowserSession& session,
            std::initializer_list<std::string_view> purpose, std::string_view presented);

}  // namespace velmora_mcp::web::anti_forgery
