/*
 * Makes and checks the anti-forgery tokens of the service's forms and tells whether a request's
 * Origin is foreign. form_token has the session signer MAC a length-prefixed message of the
 * session's secret, the purpose and the bound values. token_matches rebuilds that token and
 * compares, so both sides must pass the same purpose and the same bound values in the same order.
 * is_cross_site hands every Origin header to HostOriginCheck.
 */
#include "velmora_mcp/web/csrf.hpp"

#include <vector>

#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/web/host_origin.hpp"

namespace velmora_mcp::web::csrf {
namespace {

// Each part with its length in front, so no two lists of parts give one text.
std::string message(std::string_view secret, std::string_view purpose,
                    std::initializer_list<std::string_view> bound) {
  std::string out;
  auto add = [&](std::string_view part) {
    // Secret "ab", purpose "consent" and bound {"x"} give "2:ab7:consent1:x"; without the lengths,
    // bound {"a","bc"} and {"ab","c"} would give one text.
    out += std::to_string(part.size());
    out += ':';
    out += part;
  };
  add(secret);
  add(purpose);
  for (auto value : bound) add(value);
  return out;
}

}  // namespace

std::optional<std::string> form_token(const session::SessionSigner& signer,
                                      const session::BrowserSession& session, std::string_view purpose,
                                      std::initializer_list<std::string_view> bound) {
  if (!session.csrf_secret || session.csrf_secret->empty()) return std::nullopt;
  return signer.mac(message(*session.csrf_secret, purpose, bound));
}

bool token_matches(const session::SessionSigner& signer, const session::BrowserSession& session,
                   std::string_view purpose, std::initializer_list<std::string_view> bound,
                   const std::optional<std::string>& presented) {
  const auto expected = form_token(signer, session, purpose, bound);
  // False when either token is absent, so a session that was never sealed refuses every form.
  return expected && presented && crypto::equal_constant_time(*presented, *expected);
}

bool is_cross_site(const http::fields& headers, std::string_view public_base_url) {
  std::vector<std::string_view> origins;
  const auto range = headers.equal_range(http::field::origin);
  for (auto it = range.first; it != range.second; ++it)
    origins.emplace_back(it->value().data(), it->value().size());
  // No Origin header passes; two headers, or one that does not parse, count as cross-site like a
  // foreign one.
  return HostOriginCheck(public_base_url).check_origin(origins).has_value();
}

}  // namespace velmora_mcp::web::csrf
