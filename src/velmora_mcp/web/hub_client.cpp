/*
 * Reads the Hub OAuth settings from the environment and runs the OAuth authorization-code flow
 * with PKCE against Hub, fetches the signed-in user's identity, and keeps Hub tokens encrypted in
 * the database. authorize_url returns a URL with a fresh verifier and state. The caller must keep
 * both, then pass the verifier with the returned code to exchange_code. It passes the access token
 * to fetch_identity and saves the tokens with store_hub_tokens. refresh_hub_token later reads the
 * stored row back, asks the token endpoint for new tokens, and writes them only if the row is
 * unchanged. An `invalid_grant` answer, or a grant that cannot go on, surfaces as HubGrantEnded;
 * other failures surface as velmora::Error with the cause nested.
 */
#include "velmora_mcp/web/hub_client.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/base64.hpp"
#include "common/codec.hpp"
#include "common/codec_record.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "velmora_mcp/config.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace velmora_mcp::web::oauth_hub {

// Hub keeps a user's address in the profile: {"email": {"email": "...",
// "verified": true}}.
struct RawHubEmail {
  std::optional<std::string> email;
  std::optional<bool> verified;
};
struct RawHubProfile {
  std::optional<RawHubEmail> email;
};

// Hub's user-information answer as sent: only "id" is required. Hub itself
// sends no top-level "email"; it is read too, and wins when present.
struct RawHubIdentity {
  // Only this field is marked kRequired in the schema below, so a body without "id" fails to
  // decode; every other field is a std::optional.
  std::string id;
  std::optional<std::string> login;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<bool> banned;
  std::optional<RawHubProfile> profile;
};

}  // namespace velmora_mcp::web::oauth_hub

VELMORA_CODEC_READ_ONLY(velmora_mcp::web::oauth_hub::RawHubEmail)
VELMORA_CODEC_READ_ONLY(velmora_mcp::web::oauth_hub::RawHubProfile)
VELMORA_CODEC_READ_ONLY(velmora_mcp::web::oauth_hub::RawHubIdentity)

template <>
struct velmora::codec::Schema<velmora_mcp::web::oauth_hub::RawHubEmail> {
  static constexpr std::string_view name = "RawHubEmail";
  static constexpr auto fields =
      std::tuple{field("email", &velmora_mcp::web::oauth_hub::RawHubEmail::email),
                 field("verified", &velmora_mcp::web::oauth_hub::RawHubEmail::verified)};
};
VELMORA_CODEC_DEFINE_READ_ONLY(velmora_mcp::web::oauth_hub::RawHubEmail)

template <>
struct velmora::codec::Schema<velmora_mcp::web::oauth_hub::RawHubProfile> {
  static constexpr std::string_view name = "RawHubProfile";
  static constexpr auto fields =
      std::tuple{field("email", &velmora_mcp::web::oauth_hub::RawHubProfile::email)};
};
VELMORA_CODEC_DEFINE_READ_ONLY(velmora_mcp::web::oauth_hub::RawHubProfile)

template <>
struct velmora::codec::Schema<velmora_mcp::web::oauth_hub::RawHubIdentity> {
  using R = velmora_mcp::web::oauth_hub::RawHubIdentity;
  static constexpr std::string_view name = "RawHubIdentity";
  // Every key listed here also appears in kIdentityFields, so the selector asks Hub for exactly
  // what is decoded.
  static constexpr auto fields = std::tuple{
      field("id", &R::id, kRequired), field("login", &R::login),   field("name", &R::name),
      field("email", &R::email),      field("banned", &R::banned), field("profile", &R::profile),
  };
};
VELMORA_CODEC_DEFINE_READ_ONLY(velmora_mcp::web::oauth_hub::RawHubIdentity)

namespace velmora_mcp::web::oauth_hub {
namespace {

constexpr std::string_view kTarget = "velmora_mcp::web::oauth_hub";
// Used whole when VELMORA_MCP_HUB_SCOPE is unset or blank; read_config splits it on white space
// into separate scopes.
constexpr std::string_view kDefaultScope = "0-0-0-0-0 offline_access";
// Sent as the "fields" query parameter of the user-information request, naming the nested profile
// email so the verified flag comes back.
constexpr std::string_view kIdentityFields = "id,login,name,email,banned,profile(email(email,verified))";

// Throws `message` over the causes of `e` (not `e` itself, whose text the
// message already holds).
[[noreturn]] void rethrow_as(std::string message, const std::exception& e) {
  // Only a nested_exception that holds a cause is rethrown; throw_with_nested inside the catch
  // then wraps the new message around that cause. Otherwise a plain Error is thrown with no cause.
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (...) {
      std::throw_with_nested(velmora::Error(std::move(message)));
    }
  }
  throw velmora::Error(std::move(message));
}

// Trailing slashes are stripped so that a base of "x//" with path "/a" gives "x/a" rather than a
// doubled slash.
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

std::string with_query(std::string url, const TextPairs& params) {
  // A URL that already has a query gets '&', so "a?b=1" becomes "a?b=1&" followed by the encoded
  // params.
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url += form_body(params);
  return url;
}

void check_url(std::string_view url, const char* what) {
  auto parsed = boost::urls::parse_uri(url);
  // The parser's own error text becomes the cause beneath "invalid Hub … URL".
  if (!parsed) velmora::throw_caused(fmt::format("invalid Hub {} URL", what), parsed.error().message());
}

// Joins with single spaces and adds no leading space: {"a","b"} gives "a b", and an empty list
// gives "".
std::string join_blank(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::optional<std::string> optional_text(const velmora::codec::Json& object, const char* key) {
  auto it = object.find(key);
  // A missing key and a JSON null both mean absent; any other non-string value throws.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw velmora::Error(fmt::format("invalid type for `{}`, expected a string", key));
  return it->get<std::string>();
}

// Follows the shape of a token answer: access_token is required, expires_in must be an unsigned
// integer, and scope is a space-separated list.
TokenResponse parse_token_response(std::string_view body) {
  const auto json = velmora::codec::parse_value(body);
  if (!json.is_object()) throw velmora::Error("the answer is not a JSON object");
  TokenResponse out;
  auto access = optional_text(json, "access_token");
  if (!access) throw velmora::Error("missing field `access_token`");
  out.access_token = std::move(*access);
  out.refresh_token = optional_text(json, "refresh_token");
  if (auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) throw velmora::Error("invalid value for `expires_in`, expected seconds");
    out.expires_in = it->get<std::uint64_t>();
  }
  if (auto scope = optional_text(json, "scope")) {
    // If "scope" is present but blank, scopes becomes an empty list rather than staying nullopt.
    out.scopes.emplace();
    for (auto piece : velmora::text::split_white_space(*scope)) out.scopes->emplace_back(piece);
  }
  return out;
}

// Sends one token-endpoint request. Failures carry the OAuth client's own
// texts: "Server returned error response: {}", "Request failed" or "Failed
// to parse server response", with the underlying failure as cause.
TokenResponse request_token(const HttpSender& sender, const OAuthClient& oauth, TextPairs form) {
  OutgoingRequest request{"POST", oauth.token_url, {}, {}};
  // With a secret the client authenticates through Basic; without one it sends client_id in the
  // form body.
  if (oauth.client_secret) {
    // RFC 6749 section 2.3.1: both parts form-encoded before Basic encoding.
    std::string credentials = form_encode(oauth.client_id) + ":" + form_encode(*oauth.client_secret);
    request.headers.emplace_back("Authorization", "Basic " + velmora::base64::encode(credentials));
  } else {
    form.emplace_back("client_id", oauth.client_id);
  }
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_body(form);

  IncomingResponse response;
  try {
    response = sender.send(request);
  } catch (const std::exception&) {
    std::throw_with_nested(velmora::Error("Request failed"));
  }
  // Only a 2xx status is read as tokens; any other status falls through to the error-answer
  // handling below.
  if (response.status >= 200 && response.status < 300) {
    try {
      return parse_token_response(response.body);
    } catch (const std::exception&) {
      // The cause never quotes the body: a malformed answer may still hold a token.
      std::throw_with_nested(velmora::Error("Failed to parse server response"));
    }
  }
  // A body that is not JSON leaves json empty, and the code after it reports the failure by status
  // alone.
  std::optional<velmora::codec::Json> json;
  try {
    json = velmora::codec::parse_value(response.body);
  } catch (const velmora::codec::DecodeError&) {
    // Not an OAuth error answer: reported below by status.
  }
  std::optional<std::string> code;
  std::optional<std::string> description;
  if (json && json->is_object()) {
    try {
      code = optional_text(*json, "error");
      description = optional_text(*json, "error_description");
    } catch (const velmora::Error&) {
      // An "error" or "error_description" that is present but not a string counts as no OAuth
      // error answer.
      code.reset();
    }
  }
  if (!code) {
    velmora::throw_caused("Failed to parse server response",
                          fmt::format("HTTP {} without an OAuth error answer", status_text(response.status)));
  }
  // For example, code "invalid_request" with description "bad code" gives "invalid_request: bad
  // code".
  std::string detail = description ? fmt::format("{}: {}", *code, *description) : *code;
  std::string message = fmt::format("Server returned error response: {}", velmora::text::lossy_utf8(detail));
  // `invalid_grant` gets its own type so callers can tell a grant that has ended from a passing
  // failure.
  if (*code == "invalid_grant") throw HubGrantEnded(std::move(message));
  throw velmora::Error(std::move(message));
}

}  // namespace

static HubOAuthConfig read_config(std::optional<std::string> public_base_url);

// Unset or whitespace-only values read as absent; any other value is returned untrimmed.
std::optional<std::string> optional_env(const char* name) {
  auto value = velmora::env::text(name);
  if (!value || velmora::text::trim(*value).empty()) return std::nullopt;
  return value;
}

HubOAuthConfig HubOAuthConfig::from_env() {
  return read_config(std::nullopt);
}

HubOAuthConfig HubOAuthConfig::from_env(std::string public_base_url) {
  return read_config(std::move(public_base_url));
}

// A public_base_url passed in replaces VELMORA_MCP_PUBLIC_BASE_URL, which is then not read at all.
// The issuer, client id and base URL are required; the secret, admin login and scope are optional.
HubOAuthConfig read_config(std::optional<std::string> public_base_url) {
  HubOAuthConfig config;
  config.issuer = velmora::env::required("VELMORA_MCP_HUB_ISSUER");
  // Checked here, at start-up: a bad issuer would show only at the first
  // sign-in, as a redirect to nowhere.
  velmora_mcp::config::check_web_url("VELMORA_MCP_HUB_ISSUER", config.issuer);
  config.client_id = velmora::env::required("VELMORA_MCP_HUB_CLIENT_ID");
  config.public_base_url =
      public_base_url ? std::move(*public_base_url) : velmora::env::required("VELMORA_MCP_PUBLIC_BASE_URL");
  config.client_secret = optional_env("VELMORA_MCP_HUB_CLIENT_SECRET");
  config.admin_hub_login = optional_env("VELMORA_MCP_ADMIN_HUB_LOGIN");
  std::string scope = optional_env("VELMORA_MCP_HUB_SCOPE").value_or(std::string(kDefaultScope));
  for (auto piece : velmora::text::split_white_space(scope)) config.scopes.emplace_back(piece);
  return config;
}

// All three Hub endpoints hang off the issuer, and join_url drops any trailing slash the issuer
// ends with.
std::string HubOAuthConfig::auth_url() const {
  return join_url(issuer, "/api/rest/oauth2/auth");
}
std::string HubOAuthConfig::token_url() const {
  return join_url(issuer, "/api/rest/oauth2/token");
}
std::string HubOAuthConfig::userinfo_url() const {
  return join_url(issuer, "/api/rest/users/me");
}
std::string HubOAuthConfig::callback_url() const {
  return join_url(public_base_url, "/oauth/hub/callback");
}

// Decoding errors gain the context "parsing Hub identity JSON"; the result is then flattened into
// HubIdentity.
HubIdentity parse_identity(std::string_view body) {
  auto raw = velmora::with_context("parsing Hub identity JSON",
                                   [&] { return velmora::codec::decode<RawHubIdentity>(body); });
  HubIdentity identity;
  identity.hub_user_id = raw.id;
  const RawHubEmail* profile_email = raw.profile && raw.profile->email ? &*raw.profile->email : nullptr;
  // A top-level email wins; the profile's address is used only when there is none.
  if (raw.email) {
    identity.email = std::move(raw.email);
  } else if (profile_email) {
    identity.email = profile_email->email;
  }
  // Only the profile says whether an address was verified, and only for
  // its own address.
  identity.email_verified = identity.email && profile_email && profile_email->email == identity.email &&
                            profile_email->verified.value_or(false);
  identity.banned = raw.banned.value_or(false);
  // An unverified address names nobody: it never stands in for the login.
  identity.login = raw.login                                   ? *raw.login
                   : identity.email && identity.email_verified ? *identity.email
                                                               : raw.id;
  identity.name = std::move(raw.name);
  return identity;
}

// expires_at is the absolute second at which the token expires: now 1000 with expires_in 3600
// gives 4600.
HubTokens hub_tokens_from_response(const TokenResponse& response, std::int64_t now) {
  HubTokens tokens;
  tokens.access_token = response.access_token;
  tokens.refresh_token = response.refresh_token;
  if (response.expires_in) {
    std::int64_t sum = 0;
    // A value above the int64 maximum, or a sum that would overflow, leaves expires_at unset
    // instead of wrapping.
    bool fits =
        *response.expires_in <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
        !__builtin_add_overflow(now, static_cast<std::int64_t>(*response.expires_in), &sum);
    if (fits) tokens.expires_at = sum;
  }
  // scope stays unset when the answer had no "scope"; a blank "scope" gives "".
  if (response.scopes) tokens.scope = join_blank(*response.scopes);
  return tokens;
}

// Any failure while building the sender is reported with the context "building Hub HTTP client".
HubClient::HubClient(HubOAuthConfig config)
    : config_(std::move(config)),
      sender_(velmora::with_context("building Hub HTTP client", [] { return HttpSender(); })) {}

HubClient HubClient::from_env() {
  return HubClient(HubOAuthConfig::from_env());
}

// All three derived URLs are checked on each call, so a bad issuer or base URL fails before any
// request is sent.
OAuthClient HubClient::oauth() const {
  OAuthClient client{config_.client_id, config_.client_secret, config_.auth_url(), config_.token_url(),
                     config_.callback_url()};
  check_url(client.auth_url, "auth");
  check_url(client.token_url, "token");
  check_url(client.redirect_url, "redirect");
  return client;
}

// Each call draws a new PKCE verifier and state; only the S256 challenge of the verifier goes into
// the URL.
AuthorizationRequest HubClient::authorize_url() const {
  OAuthClient client = oauth();
  AuthorizationRequest out;
  out.pkce_verifier = crypto::generate_random_base64url(32);
  out.state = crypto::generate_random_base64url(16);
  out.url =
      with_query(client.auth_url, {
                                      {"response_type", "code"},
                                      {"client_id", client.client_id},
                                      {"state", out.state},
                                      {"code_challenge", crypto::pkce_s256_challenge(out.pkce_verifier)},
                                      {"code_challenge_method", "S256"},
                                      {"redirect_uri", client.redirect_url},
                                      {"scope", join_blank(config_.scopes)},
                                      // Hub issues a refresh token only to a
                                      // request for offline access; without
                                      // one every user's tool calls stop when
                                      // the first Hub access token expires.
                                      {"access_type", "offline"},
                                  });
  return out;
}

// The redirect_uri must match the one sent in authorize_url, and both come from the same
// callback_url.
HubTokens HubClient::exchange_code(std::string_view code, std::string_view pkce_verifier) const {
  OAuthClient client = oauth();
  TokenResponse response;
  try {
    response = request_token(sender_, client,
                             {{"grant_type", "authorization_code"},
                              {"code", std::string(code)},
                              {"code_verifier", std::string(pkce_verifier)},
                              {"redirect_uri", client.redirect_url}});
  } catch (const HubGrantEnded& e) {
    // HubGrantEnded is rethrown as the same type, which keeps it apart from the generic path
    // below; that path keeps the nested causes through rethrow_as.
    throw HubGrantEnded(fmt::format("Hub authorization-code exchange failed: {}", velmora::message_of(e)));
  } catch (const std::exception& e) {
    rethrow_as(fmt::format("Hub authorization-code exchange failed: {}", velmora::message_of(e)), e);
  }
  HubTokens tokens = hub_tokens_from_response(response, db::now_unix());
  // Logs only the expiry and whether a refresh token came back, never the tokens themselves.
  velmora::log::Fields fields;
  if (tokens.expires_at) fields.emplace_back("expires_at", *tokens.expires_at);
  fields.emplace_back("has_refresh", tokens.refresh_token.has_value());
  velmora::log::info(kTarget, "exchanged Hub authorization code for tokens", std::move(fields));
  return tokens;
}

HubIdentity HubClient::fetch_identity(std::string_view access_token) const {
  OutgoingRequest request{
      "GET",
      with_query(config_.userinfo_url(), {{"fields", std::string(kIdentityFields)}}),
      {{"Authorization", fmt::format("Bearer {}", access_token)}, {"Accept", "application/json"}},
      {}};
  IncomingResponse response;
  try {
    response = sender_.send(request);
  } catch (const SendError& e) {
    // answered() decides which of the two messages applies: the failure happened while reading the
    // body, or before any answer.
    std::throw_with_nested(
        velmora::Error(e.answered() ? "reading Hub identity response body" : "requesting Hub identity"));
  }
  // The body is made valid UTF-8 before it is quoted in the error or decoded.
  std::string body = velmora::text::lossy_utf8(response.body);
  if (response.status < 200 || response.status > 299) {
    std::string status = status_text(response.status);
    velmora::log::warn(kTarget, "Hub identity request failed", {{"status", status}});
    throw velmora::Error(fmt::format("Hub identity request failed ({}): {}", status, body));
  }
  HubIdentity identity = parse_identity(body);
  velmora::log::info(kTarget, "fetched Hub identity",
                     {{"hub_user_id", identity.hub_user_id}, {"login", identity.login}});
  return identity;
}

// Returns false when no admin login is configured. The comparison uses the derived login, which
// may be a verified email or the Hub id.
bool HubClient::is_bootstrap_admin(const HubIdentity& identity) const {
  return config_.admin_hub_login && *config_.admin_hub_login == identity.login;
}

HubTokens HubClient::refresh_hub_token(const db::Pool& pool, const crypto::Crypto& crypto,
                                       std::int64_t user_id) const {
  // A missing row is an ordinary Error, while a row with no refresh token means the grant cannot
  // continue, so that case is HubGrantEnded.
  auto row = db::get_hub_token(pool, user_id);
  if (!row) throw velmora::Error("no stored Hub token for user");
  if (!row->refresh_token_enc) throw HubGrantEnded("stored Hub token has no refresh token to refresh with");
  std::string refresh_token = crypto.decrypt(*row->refresh_token_enc);
  if (!velmora::text::is_valid_utf8(refresh_token))
    throw velmora::Error("stored refresh token is not valid UTF-8");

  OAuthClient client = oauth();
  TokenResponse response;
  try {
    response =
        request_token(sender_, client, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  } catch (const HubGrantEnded& e) {
    throw HubGrantEnded(fmt::format("Hub token refresh failed: {}", velmora::message_of(e)));
  } catch (const std::exception& e) {
    rethrow_as(fmt::format("Hub token refresh failed: {}", velmora::message_of(e)), e);
  }
  HubTokens tokens = hub_tokens_from_response(response, db::now_unix());
  // When Hub sends no new refresh token, the one just used is kept, so the stored row always holds
  // a refresh token after this.
  if (!tokens.refresh_token) tokens.refresh_token = std::move(refresh_token);
  // Stored only over the row this refresh started from, and for an active
  // user: a disable (or a new sign-in) while Hub answered wins.
  const db::Bytes access = crypto.encrypt(tokens.access_token);
  const db::Bytes refresh = crypto.encrypt(*tokens.refresh_token);
  // The old encrypted access token acts as the expected value. If another write changed the row,
  // or the user is no longer active, nothing is stored and this returns false.
  if (!db::store_refreshed_hub_token(pool, user_id, row->access_token_enc, access, refresh, tokens.expires_at,
                                     tokens.scope)) {
    throw HubGrantEnded("the user was disabled or signed in again while the Hub token was refreshed");
  }

  velmora::log::Fields fields{{"user_id", user_id}};
  if (tokens.expires_at) fields.emplace_back("expires_at", *tokens.expires_at);
  velmora::log::info(kTarget, "refreshed Hub token", std::move(fields));
  return tokens;
}

// Writes without checking the current row; a missing refresh token is stored as absent.
void store_hub_tokens(const db::Pool& pool, const crypto::Crypto& crypto, std::int64_t user_id,
                      const HubTokens& tokens) {
  db::Bytes access = crypto.encrypt(tokens.access_token);
  std::optional<db::Bytes> refresh;
  if (tokens.refresh_token) refresh = crypto.encrypt(*tokens.refresh_token);
  db::upsert_hub_token(pool, user_id, access, refresh, tokens.expires_at, tokens.scope);
}

}  // namespace velmora_mcp::web::oauth_hub
