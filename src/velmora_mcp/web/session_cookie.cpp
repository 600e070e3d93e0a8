/*
 * Reads the session cookie from a request's first Cookie header and builds the 302 redirect that
 * sets it. `signed_in_session` combines `cookie_value` with `BrowserSession::open`, so a request
 * counts as signed in only when its cookie verifies, is unexpired and names a user.
 */
#include "velmora_mcp/web/session_cookie.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "velmora_mcp/web/errors.hpp"
#include "velmora_mcp/web/session.hpp"

namespace velmora_mcp::web::oauth_as {
namespace {

bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Refuses control bytes other than TAB, and DEL; bytes from 0x80 up pass here, unlike in
    // `cookie_value`.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> cookie_value(const http::fields& headers, std::string_view name) {
  auto it = headers.find(http::field::cookie);
  if (it == headers.end()) return std::nullopt;
  std::string_view value(it->value().data(), it->value().size());
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  // Splits on ';', skips pieces without '=', and trims both name and value; the first matching
  // name wins. Example: "a=1; vel_mcp_session = x " gives "x".
  while (true) {
    auto end = value.find(';');
    std::string_view piece = value.substr(0, end);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      if (velmora::text::trim(piece.substr(0, eq)) == name) {
        return std::string(velmora::text::trim(piece.substr(eq + 1)));
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    value.remove_prefix(end + 1);
  }
}

HttpResponse redirect_with_cookie(std::string_view location, const std::optional<std::string>& token) {
  if (!is_header_value(location)) {
    return internal_error("redirect target is not a valid header value",
                          velmora::Error("a control character in the Location value"));
  }
  // 11 is the HTTP/1.1 version number.
  HttpResponse response{http::status::found, 11};
  response.set(http::field::location, location);
  if (token) {
    std::string cookie = fmt::format("{}={}{}", session::kCookieName, *token, kCookieAttributes);
    // A cookie holding a forbidden byte is silently left out, and the redirect is still sent
    // without it.
    if (is_header_value(cookie)) response.set(http::field::set_cookie, cookie);
  }
  response.prepare_payload();
  return response;
}

std::optional<session::BrowserSession> signed_in_session(const session::SessionSigner& signer,
                                                         const http::fields& headers, std::int64_t now) {
  auto cookie = cookie_value(headers, session::kCookieName);
  if (!cookie) return std::nullopt;
  try {
    auto browser = session::BrowserSession::open(signer, *cookie, now);
    // A verified session without a user or a CSRF secret is not signed in. During a new sign-in,
    // `signed_in_until` caps the old sign-in, and a value equal to `now` is still accepted.
    if (!browser.user_id || !browser.csrf_secret) return std::nullopt;
    if (browser.signed_in_until && *browser.signed_in_until < now) return std::nullopt;
    return browser;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velmora_mcp::web::oauth_as
