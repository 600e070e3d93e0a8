#include "velmora_mcp/web/oauth_as/token.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/errors.hpp"
#include "velmora_mcp/web/form.hpp"
#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/oauth_as/metadata.hpp"
#include "velmora_mcp/web/user_label.hpp"

namespace velmora_mcp::web::oauth_as {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "velmora_mcp::web::oauth_as";

HttpResponse refuse(velmora::log::RepeatKey code, std::string_view description) {
  return oauth_json_error(http::status::bad_request, code, description);
}

// A new pair: the tokens to hand out and what the store keeps of them.
struct NewPair {
  std::string access_token;
  std::string refresh_token;
  db::TokenPair stored;
};

NewPair new_pair(std::int64_t now, const std::optional<std::string>& scope) {
  NewPair pair;
  pair.access_token = crypto::generate_token();
  pair.refresh_token = crypto::generate_token();
  pair.stored.access_hash = velmora::hash::sha256_hex(pair.access_token);
  pair.stored.scope = scope;
  pair.stored.access_expires_at = now + kAccessTokenLifetime;
  pair.stored.refresh_hash = velmora::hash::sha256_hex(pair.refresh_token);
  pair.stored.refresh_expires_at = now + kRefreshTokenLifetime;
  return pair;
}

HttpResponse token_success(const NewPair& pair) {
  Json body = Json::object();
  body["access_token"] = pair.access_token;
  body["token_type"] = "Bearer";
  body["expires_in"] = kAccessTokenLifetime;
  body["refresh_token"] = pair.refresh_token;
  body["scope"] = pair.stored.scope.value_or("offline_access");
  return json_answer(http::status::ok, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A disabled user's client goes on refreshing (and retrying) until it gives
// up: routine after a disable, so told apart from the reuse of a stolen token.
void log_refresh_of_disabled_user(std::int64_t user_id, const std::optional<db::User>& user) {
  velmora::log::Fields fields{{"user_id", user_id}};
  if (user) fields.emplace_back("user", admin::user_label(*user));
  velmora::log::info(log_target, "refresh token of a disabled user", std::move(fields));
}

void log_issued(std::int64_t user_id, std::string_view client_id, bool rotated) {
  velmora::log::info(log_target, "issued access + refresh token pair",
                     {{"user_id", user_id}, {"client_id", client_id}, {"rotated", rotated}});
}

HttpResponse code_grant(const AppState& state, const form::Fields& form) {
  const auto code = form.get("code");
  const auto client_id = form.get("client_id");
  const auto verifier = form.get("code_verifier");
  const auto redirect_uri = form.get("redirect_uri");
  if (!code || !client_id || !verifier || !redirect_uri) {
    return refuse("invalid_request", "code, client_id, code_verifier, and redirect_uri are required");
  }
  const std::string hash = velmora::hash::sha256_hex(*code);
  const std::int64_t now = state.now();
  std::optional<db::AuthorizationCode> row;
  try {
    row = db::get_authorization_code(state.db, hash);
  } catch (const std::exception& e) {
    return internal_error("loading authorization code", e);
  }
  if (!row) return refuse("invalid_grant", "authorization code not found");
  if (!crypto::equal_constant_time(row->client_id, *client_id)) {
    return refuse("invalid_grant", "authorization code was issued to a different client");
  }
  if (row->redirect_uri != *redirect_uri) {
    return refuse("invalid_grant", "redirect_uri does not match the authorization request");
  }
  if (!row->code_challenge || !crypto::verify_pkce_s256(*verifier, *row->code_challenge)) {
    return refuse("invalid_grant", "PKCE verification failed");
  }
  // The code is spent and its pair stored in one step: a code presented
  // again finds what it gave and revokes it (RFC 6749 section 4.1.2).
  const NewPair pair = new_pair(now, row->scope);
  db::CodeRedemption redemption;
  try {
    redemption = db::redeem_authorization_code(state.db, hash, now, pair.stored);
  } catch (const std::exception& e) {
    return internal_error("redeeming authorization code", e);
  }
  switch (redemption.outcome) {
    case db::CodeRedemption::Outcome::expired:
    case db::CodeRedemption::Outcome::reused:
      return refuse("invalid_grant", "authorization code is expired or already used");
    case db::CodeRedemption::Outcome::user_inactive:
      return refuse("invalid_grant", "the user's access has been disabled");
    case db::CodeRedemption::Outcome::redeemed:
      break;
  }
  log_issued(row->user_id, *client_id, false);
  return token_success(pair);
}

HttpResponse refresh_grant(const AppState& state, const form::Fields& form) {
  const auto refresh_token = form.get("refresh_token");
  const auto client_id = form.get("client_id");
  if (!refresh_token || !client_id)
    return refuse("invalid_request", "refresh_token and client_id are required");
  const std::string hash = velmora::hash::sha256_hex(*refresh_token);
  const std::int64_t now = state.now();
  // The successor is stored in the same transaction that revokes the
  // presented token: a failure leaves the presented pair as it was. Its
  // refresh token is kept encrypted beside the presented one, so that an
  // answer that never reached the client costs it nothing: the presented
  // token again, within the retry window and before the successor is used,
  // gets the same successor with a new access token.
  NewPair pair = new_pair(now, std::nullopt);
  db::RefreshRotation rotation;
  try {
    rotation = db::rotate_refresh_token(state.db, hash, *client_id, now, pair.stored,
                                        state.crypto.encrypt(pair.refresh_token));
  } catch (const std::exception& e) {
    return internal_error("rotating refresh token", e);
  }
  switch (rotation.outcome) {
    case db::RefreshRotation::Outcome::reissued:
      try {
        pair.refresh_token = state.crypto.decrypt(*rotation.successor_enc);
      } catch (const std::exception& e) {
        return internal_error("reading kept refresh token", e);
      }
      velmora::log::info(log_target, "refresh token presented again; its successor is handed out again",
                         {{"client_id", *client_id}});
      return token_success(pair);
    case db::RefreshRotation::Outcome::invalid:
    case db::RefreshRotation::Outcome::retried:
    case db::RefreshRotation::Outcome::revoked_other_client:
      return refuse("invalid_grant", "refresh token is invalid, expired, or revoked");
    case db::RefreshRotation::Outcome::reused:
      velmora::log::warn(log_target, "revoked refresh token presented again; its family is revoked");
      return refuse("invalid_grant", "refresh token is invalid, expired, or revoked");
    case db::RefreshRotation::Outcome::user_disabled:
      log_refresh_of_disabled_user(rotation.token->user_id, rotation.user);
      return refuse("invalid_grant", "refresh token is invalid, expired, or revoked");
    case db::RefreshRotation::Outcome::wrong_client:
      return refuse("invalid_grant", "refresh token was issued to a different client");
    case db::RefreshRotation::Outcome::rotated:
      break;
  }
  const std::int64_t user_id = rotation.token->user_id;
  if (rotation.user_status != "active") {
    // Disabled while the rotation ran: the pair just stored is never handed out.
    log_refresh_of_disabled_user(user_id, std::nullopt);
    try {
      db::revoke_refresh_token_family(state.db, pair.stored.refresh_hash);
    } catch (const std::exception& e) {
      return internal_error("revoking tokens of a disabled user", e);
    }
    return refuse("invalid_grant", "the user's access has been disabled");
  }
  log_issued(user_id, *client_id, true);
  return token_success(pair);
}

bool is_form(const HttpRequest& request) {
  auto content_type = request.find(http::field::content_type);
  return content_type != request.end() && form::is_form_media_type(std::string_view(
                                              content_type->value().data(), content_type->value().size()));
}

// The fields of a /token form, read once for the refresh check and the
// grant alike, or the answer that refuses the body.
using TokenForm = std::variant<form::Fields, HttpResponse>;

TokenForm read_token_form(const HttpRequest& request) {
  if (!is_form(request)) {
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/x-www-form-urlencoded`");
  }
  try {
    return form::read_fields(request.body(), {"grant_type", "code", "redirect_uri", "client_id",
                                              "code_verifier", "refresh_token"});
  } catch (const velmora::Error& e) {
    return text_response(http::status::unprocessable_entity,
                         fmt::format("Failed to deserialize form body: {}", velmora::message_of(e)));
  }
}

HttpResponse token_answer(const AppState& state, const TokenForm& read) {
  if (const auto* refusal = std::get_if<HttpResponse>(&read)) return *refusal;
  const auto& form = std::get<form::Fields>(read);
  const auto grant_type = form.get("grant_type");
  if (!grant_type) return refuse("invalid_request", "missing grant_type");
  if (*grant_type == "authorization_code") return code_grant(state, form);
  if (*grant_type == "refresh_token") return refresh_grant(state, form);
  return refuse("unsupported_grant_type",
                "unsupported grant_type: " + velmora::text::client_text_shown(*grant_type));
}

HttpResponse answer_no_store(const AppState& state, const TokenForm& read) {
  auto answer = token_answer(state, read);
  no_store(answer);
  return answer;
}

bool is_known_refresh(const AppState& state, const TokenForm& read) {
  const auto* form = std::get_if<form::Fields>(&read);
  if (form == nullptr) return false;
  const auto refresh_token = form->get("refresh_token");
  if (form->get("grant_type") != "refresh_token" || !refresh_token) return false;
  try {
    // The token's hash is the table's key: one indexed read. A retry of a
    // refresh whose answer was lost is the user's work too.
    return db::is_refresh_token_redeemable(state.db, velmora::hash::sha256_hex(*refresh_token), state.now());
  } catch (const std::exception&) {
    // A store that fails: the handler, as anonymous work, meets the same and
    // answers it.
    return false;
  }
}

}  // namespace

HttpResponse token(const AppState& state, const HttpRequest& request) {
  return answer_no_store(state, read_token_form(request));
}

Recognised recognise_refresh(const std::shared_ptr<const AppState>& state, const HttpRequest& request) {
  auto read = std::make_shared<const TokenForm>(read_token_form(request));
  if (is_known_refresh(*state, *read)) return {answer_no_store(*state, *read), nullptr};
  return {std::nullopt, [state, read](const HttpRequest&) { return answer_no_store(*state, *read); }};
}

}  // namespace velmora_mcp::web::oauth_as
