/*
 * Makes and checks the anti-forgery tokens of forms. `message` joins the session's secret and the
 * purpose parts, each with its length in front, behind a fixed prefix; `token` MACs that text with
 * the session signer and encodes the MAC as URL-safe base64 without padding. `verify` rebuilds the
 * token for the same session and purpose and compares it with the presented one in constant time.
 */
#include "velmora_mcp/web/anti_forgery.hpp"

#include <sodium.h>

namespace velmora_mcp::web::anti_forgery {
namespace {

// Every part with its length in front: ("ab", "c") and ("a", "bc") differ.
std::string message(std::string_view secret, std::initializer_list<std::string_view> purpose) {
  // E.g. secret "s3" and purpose {"admin"} give "vel-form-token2:s35:admin". The fixed prefix sets
  // these MACs apart from the signer's other messages that lack it.
  std::string out = "vel-form-token";
  auto append = [&](std::string_view part) {
    out += std::to_string(part.size());
    out += ':';
    out += part;
  };
  append(secret);
  for (auto part : purpose) append(part);
  return out;
}

}  // namespace

std::string token(const session::SessionSigner& signer, const session::BrowserSession& session,
                  std::initializer_list<std::string_view> purpose) {
  // A session without a secret, or with an empty one, gets the empty token, which `verify` never
  // accepts.
  if (!session.csrf_secret || session.csrf_secret->empty()) return {};
  const session::Mac mac = signer.mac(message(*session.csrf_secret, purpose));
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // `sodium_base64_ENCODED_LEN` counts the terminating NUL, so one byte is dropped after encoding.
  std::string out(sodium_base64_ENCODED_LEN(mac.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), mac.data(), mac.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool verify(const session::SessionSigner& signer, const session::BrowserSession& session,
            std::initializer_list<std::string_view> purpose, std::string_view presented) {
  const std::string expected = token(signer, session, purpose);
  // The length check must come first, because `sodium_memcmp` compares only equal-length buffers;
  // an empty expected token refuses even an empty presented one.
  if (expected.empty() || presented.size() != expected.size()) return false;
  return sodium_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace velmora_mcp::web::anti_forgery
