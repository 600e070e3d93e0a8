/*
 * Turns a request's first Authorization header value into an authentication outcome. bearer_token
 * extracts the token text. authenticate hashes it with SHA-256 and looks the hex digest up in the
 * state store at the state's current time. Refusals and store failures come back as variant
 * alternatives, not exceptions. www_authenticate_challenge builds the header that goes with each
 * 401.
 */
#include "velmora_mcp/web/mcp/auth_mw.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/app_state.hpp"

namespace velmora_mcp::web::auth_mw {
namespace {

constexpr std::string_view kTarget = "velmora_mcp::web::auth_mw";

Unauthorized refuse(std::string_view reason) {
  velmora::log::debug(kTarget, "rejecting unauthenticated /mcp request", {{"error", reason}});
  return Unauthorized{std::string(reason)};
}

}  // namespace

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  std::string_view value = *authorization;
  for (unsigned char c : value) {
    // Any control byte other than tab, or any byte above 0x7E, rejects the whole header before the
    // scheme is looked at.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return std::nullopt;
  // Seven is the length of "Bearer ". For example, "Bearer  abc " leaves " abc ", which is trimmed
  // to "abc".
  std::string_view token = velmora::text::trim(value.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

AuthOutcome authenticate(const AppState& state, std::optional<std::string_view> authorization) {
  auto token = bearer_token(authorization);
  if (!token) return refuse(kMalformedToken);
  // Only the digest is passed to the store, so the lookup uses the token's hash rather than its
  // text.
  std::string digest = velmora::hash::sha256_hex(*token);
  std::optional<db::LiveAccessToken> live;
  try {
    // A thrown lookup becomes StoreFailure rather than a refusal, so a store outage is answered
    // with 500, not 401.
    live = db::get_valid_access_token_with_status(state.db, digest, state.now());
  } catch (const std::exception& e) {
    velmora::log::error(kTarget, "access-token lookup failed", {{"error", velmora::message_of(e)}});
    return StoreFailure{std::string(velmora::message_of(e))};
  }
  // A disabled user's tokens are revoked when it is disabled; the status is
  // read as well so that a token issued while the disable was committing
  // cannot outlive it.
  if (!live || live->user_status != "active") return refuse(kInvalidToken);
  return Principal{std::move(live->token.client_id), std::move(live->token.scope), live->token.user_id};
}

std::string www_authenticate_challenge(const config::HttpConfig& config) {
  return fmt::format(R"(Bearer resource_metadata="{}", scope="{}", error="invalid_token")",
                     config.public_url(".well-known/oauth-protected-resource"), "offline_access");
}

}  // namespace velmora_mcp::web::auth_mw
