#pragma once
// Everything that talks to Hub, the OAuth 2.0 identity service in front of
// the tracker: its settings, the authorization URL of a sign-in (PKCE S256
// and a CSRF state), the code exchange, the signed-in user's identity, the
// refresh of a user's token, and the encrypted storage of Hub tokens.
//
// One `HubClient` is built at start-up and shared read-only by every request.
// Operations are synchronous and run on the service's worker pool. Tokens,
// codes and secrets are never logged. Log target: velmora_mcp::web::oauth_hub.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/pool.hpp"
#include "velmora_mcp/web/http_sender.hpp"

namespace velmora_mcp::web::oauth_hub {

// The value of an environment variable when it is set, valid UTF-8 and not
// blank after trimming; the untrimmed value. Never fails.
std::optional<std::string> optional_env(const char* name);

struct HubOAuthConfig {
  std::string issuer;  // verbatim
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string public_base_url;                 // verbatim
  std::optional<std::string> admin_hub_login;  // verbatim, not trimmed
  std::vector<std::string> scopes;             // never empty

  // VELMORA_MCP_HUB_ISSUER, VELMORA_MCP_HUB_CLIENT_ID and
  // VELMORA_MCP_PUBLIC_BASE_URL are required ("... environment variable is
  // required"); VELMORA_MCP_HUB_CLIENT_SECRET, VELMORA_MCP_ADMIN_HUB_LOGIN and
  // VELMORA_MCP_HUB_SCOPE (default "0-0-0-0-0 offline_access") are optional.
  // The issuer must be an http or https URL with a host
  // (config::check_web_url).
  static HubOAuthConfig from_env();
  // The same with the service's public base URL given (VELMORA_MCP_PUBLIC_BASE_URL is not read).
  static HubOAuthConfig from_env(std::string public_base_url);

  std::string auth_url() const;
  std::string token_url() const;
  std::string userinfo_url() const;
  std::string callback_url() const;
};

// The signed-in Hub user.
struct HubIdentity {
  std::string hub_user_id;
  // Hub's login when the answer has one (even empty), else the verified
  // e-mail, else the id.
  std::string login;
  // A top-level "email" when the answer has one, else the profile's
  // (`profile.email.email`, where Hub keeps it).
  std::optional<std::string> email;
  std::optional<std::string> name;
  // Hub's word that `email` belongs to the user (`profile.email.verified`
  // for that very address); anyone can type an address into a profile.
  bool email_verified = false;
  // Hub's `banned` flag: the account is locked at Hub.
  bool banned = false;

  bool operator==(const HubIdentity&) const = default;
};

// The tokens Hub issued to one user; kept in memory for one operation only.
struct HubTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;  // unix seconds
  std::optional<std::string> scope;        // space-separated

  bool operator==(const HubTokens&) const = default;
};

// Hub's answer at the token endpoint, as read.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::vector<std::string>> scopes;
};

// The OAuth 2.0 client for Hub, rebuilt for every operation: the three
// endpoint URLs parsed as absolute URLs, the client credentials, and the
// token-endpoint requests.
struct OAuthClient {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string auth_url;
  std::string token_url;
  std::string redirect_url;
};

// Hub refused a grant (`invalid_grant`: a code already used or expired, a
// refresh token of a grant that ended), or there is none left to refresh
// with: only a new sign-in gets the user a Hub token again.
class HubGrantEnded : public velmora::Error {
 public:
  using velmora::Error::Error;
};

// A new sign-in: where to send the browser, and what the browser session
// must keep until the callback.
struct AuthorizationRequest {
  std::string url;
  std::string state;
  std::string pkce_verifier;
};

// The body of Hub's user-information answer into an identity ("parsing Hub
// identity JSON" over the JSON error).
HubIdentity parse_identity(std::string_view body);

// `expires_at` = now + expires_in (none when absent or when the sum does not
// fit); `scope` = the granted scopes joined by single blanks.
HubTokens hub_tokens_from_response(const TokenResponse& response, std::int64_t now);

class HubClient {
 public:
  // "building Hub HTTP client" over the cause.
  explicit HubClient(HubOAuthConfig config);
  static HubClient from_env();

  const HubOAuthConfig& config() const { return config_; }

  // "invalid Hub auth URL", "invalid Hub token URL" or "invalid Hub redirect
  // URL" over the parser's error.
  OAuthClient oauth() const;

  AuthorizationRequest authorize_url() const;

  // "Hub authorization-code exchange failed: {}" (a HubGrantEnded when Hub
  // refused the code).
  HubTokens exchange_code(std::string_view code, std::string_view pkce_verifier) const;

  // "requesting Hub identity", "reading Hub identity response body", "Hub
  // identity request failed ({status}): {body}" or "parsing Hub identity JSON".
  HubIdentity fetch_identity(std::string_view access_token) const;

  // True exactly when the bootstrap login is configured and equals the
  // identity's login byte for byte.
  bool is_bootstrap_admin(const HubIdentity& identity) const;

  // Reads the user's stored Hub token, asks Hub for a new pair with its
  // refresh token, stores the answer encrypted and returns it. A refresh
  // answer without a refresh token keeps the one just used. A row without a
  // refresh token and Hub's `invalid_grant` throw HubGrantEnded; so does an
  // answer that finds the user disabled or the row replaced (see
  // `db::store_refreshed_hub_token`), which is then not stored.
  HubTokens refresh_hub_token(const db::Pool& pool, const crypto::Crypto& crypto, std::int64_t user_id) const;

 private:
  HubOAuthConfig config_;
  HttpSender sender_;
};

// Encrypts the tokens afresh (new nonces) and inserts or replaces the user's
// `hub_tokens` row.
void store_hub_tokens(const db::Pool& pool, const crypto::Crypto& crypto, std::int64_t user_id,
                      const HubTokens& tokens);

}  // namespace velmora_mcp::web::oauth_hub
