// The browser-session cookie as any browser (or attacker) sends it: the
// Cookie header reader and the signed-session reader refuse by name, and a
// session sealed under the key opens to the same record (with a secret for
// its forms, which sealing adds when the session had none).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora_mcp/web/session.hpp"
#include "velmora_mcp/web/session_cookie.hpp"

namespace web = velmora_mcp::web;
namespace session = velmora_mcp::web::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const session::SessionSigner signer(session::SessionKey{1, 2, 3});
  web::http::fields headers;
  try {
    headers.set(web::http::field::cookie, input);
  } catch (const std::exception&) {
    return 0;  // not a header value Beast would hold
  }
  const std::string cookie = web::oauth_as::cookie_value(headers, session::kCookieName).value_or("");
  // The input as a token, as the cookie's value, and signed as a payload (so
  // that the payload reader sees it: nobody can forge the signature).
  const std::string signed_input = signer.sign(input);
  for (std::string_view candidate : {input, std::string_view(cookie), std::string_view(signed_input)}) {
    try {
      const auto opened = session::BrowserSession::open(signer, candidate, 1'700'000'000);
      const auto sealed = opened.seal(signer, 1'700'000'000);
      const auto reopened = session::BrowserSession::open(signer, sealed, 1'700'000'000);
      // A session made before its forms had a secret gets one when sealed.
      auto expected = opened;
      if (!expected.csrf_secret) expected.csrf_secret = reopened.csrf_secret;
      if (!reopened.csrf_secret || !(reopened == expected)) std::abort();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
