#include "velmora_mcp/web/oauth_as/authorize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/csrf.hpp"
#include "velmora_mcp/web/errors.hpp"
#include "velmora_mcp/web/form.hpp"
#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/http_sender.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/oauth_hub/login.hpp"
#include "velmora_mcp/web/redirect_rules.hpp"
#include "velmora_mcp/web/session.hpp"
#include "velmora_mcp/web/session_cookie.hpp"
#include "velmora_mcp/web/templates.hpp"

namespace velmora_mcp::web::oauth_as {
namespace {

constexpr std::string_view log_target = "velmora_mcp::web::oauth_as";

AuthorizeParams params_of(const form::Fields& fields) {
  return AuthorizeParams{fields.get("response_type"),
                         fields.get("client_id"),
                         fields.get("redirect_uri"),
                         fields.get("code_challenge"),
                         fields.get("code_challenge_method"),
                         fields.get("state"),
                         fields.get("scope"),
                         fields.get("consent")};
}

form::Fields read_params(std::string_view text, bool with_token) {
  if (with_token) {
    return form::read_fields(text, {"response_type", "code_challenge_method", "client_id", "redirect_uri",
                                    "code_challenge", "state", "scope", "consent", templates::csrf_field});
  }
  return form::read_fields(text, {"response_type", "code_challenge_method", "client_id", "redirect_uri",
                                  "code_challenge", "state", "scope", "consent"});
}

// RFC 7636 4.2: a challenge is 43 to 128 characters of the unreserved set. No
// verifier could ever match another, so its code could never be redeemed.
bool is_pkce_challenge_text(std::string_view text) {
  if (text.size() < kPkceChallengeMinLength || text.size() > kPkceChallengeMaxLength) return false;
  for (char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (!unreserved) return false;
  }
  return true;
}

// The checks every authorization request passes, in order. Until the
// redirect URI is known to be the client's, refusals go to the browser;
// after that, protocol errors go back to the client.
struct Checked {
  std::optional<HttpResponse> refusal;
  std::optional<db::OAuthClient> client;
};

// The fields of an authorization request that go on with it (to the
// consent form, and back from Hub), in the order of the request.
std::array<std::pair<std::string_view, const std::optional<std::string>*>, 7> carried_fields(
    const AuthorizeParams& p) {
  return {{{"response_type", &p.response_type},
           {"client_id", &p.client_id},
           {"redirect_uri", &p.redirect_uri},
           {"code_challenge", &p.code_challenge},
           {"code_challenge_method", &p.code_challenge_method},
           {"state", &p.state},
           {"scope", &p.scope}}};
}

// The refusal of a value too long for the sign-in cookie, or nothing.
std::optional<std::string> too_long(std::string_view name, std::optional<std::string_view> value,
                                    std::size_t bound) {
  if (!value || velmora::text::percent_encoded_size(*value) <= bound) return std::nullopt;
  return fmt::format("{} is longer than {} bytes once URL-encoded, more than a sign-in can carry", name,
                     bound);
}

Checked check_request(const AppState& state, const AuthorizeParams& p) {
  if (!p.client_id) return {bad_request("missing client_id"), {}};
  if (!p.redirect_uri) return {bad_request("missing redirect_uri"), {}};
  // No client's ID is that long, and no redirect may go to a URI the
  // sign-in cannot carry.
  if (auto why = too_long("client_id", p.client_id, kMaxClientIdEncoded)) return {bad_request(*why), {}};
  if (auto why = redirect_uri_too_long(*p.redirect_uri)) return {bad_request(*why), {}};
  std::optional<db::OAuthClient> client;
  try {
    client = db::get_oauth_client(state.db, *p.client_id);
  } catch (const std::exception& e) {
    return {internal_error("loading client", e), {}};
  }
  if (!client) return {bad_request("unknown client_id"), {}};
  if (!client_registered_redirect(client->redirect_uris, *p.redirect_uri) ||
      !is_allowed_redirect(*p.redirect_uri)) {
    return {bad_request("redirect_uri does not exactly match a registered, allowed callback"), {}};
  }
  if (p.response_type != "code")
    return {redirect_error(*p.redirect_uri, "unsupported_response_type", p.state), {}};
  if (p.code_challenge_method != "S256" || !p.code_challenge || !is_pkce_challenge_text(*p.code_challenge)) {
    return {redirect_error(*p.redirect_uri, "invalid_request", p.state), {}};
  }
  for (auto why :
       {too_long("state", p.state, kMaxStateEncoded), too_long("scope", p.scope, kMaxScopeEncoded)}) {
    if (why) return {redirect_error(*p.redirect_uri, "invalid_request", p.state, why), {}};
  }
  return {std::nullopt, std::move(client)};
}

// The signed-in browser session of the request, if any.
std::optional<session::BrowserSession> signed_in_session(const AppState& state, const HttpRequest& request) {
  return oauth_as::signed_in_session(state.session_signer, request, state.now());
}

// Sends the browser to Hub to sign in, to come back to this very request.
// A browser signed in already stays so (with its form secret) until the new
// sign-in completes, or its old session would have ended: a page of another
// site that sends it here signs nobody out, and extends nobody's session.
HttpResponse sign_in_first(const AppState& state, const AuthorizeParams& p, std::string_view raw_query,
                           const std::optional<session::BrowserSession>& signed_in = std::nullopt) {
  return oauth_hub::start_sign_in(
      state, sign_in_return_to(p, raw_query), signed_in, internal_error,
      {log_target, "browser session created; redirecting to Hub for login", {{"client_id", *p.client_id}}});
}

// A signed-in user an administrator disabled (or whose row is gone) gets no
// code: the browser goes back to the client with access_denied.
std::optional<HttpResponse> refuse_inactive_user(const AppState& state, std::int64_t user_id,
                                                 const AuthorizeParams& p) {
  try {
    auto user = db::get_user_by_id(state.db, user_id);
    if (user && user->status == "active") return std::nullopt;
  } catch (const std::exception& e) {
    return internal_error("loading user", e);
  }
  return redirect_error(*p.redirect_uri, "access_denied", p.state);
}

std::optional<std::string> consent_token(const AppState& state, const session::BrowserSession& browser,
                                         const AuthorizeParams& p) {
  return csrf::form_token(state.session_signer, browser, kConsentPurpose,
                          {*p.client_id, *p.redirect_uri, *p.code_challenge});
}

HttpResponse render_consent(const db::OAuthClient& client, const AuthorizeParams& p, std::string token) {
  templates::ConsentTemplate page;
  for (const auto& [name, value] : carried_fields(p)) {
    if (*value) page.hidden_fields.push_back({std::string(name), **value});
  }
  page.client_name = client.client_name.value_or("An application");
  page.scope = p.scope.value_or("offline_access");
  page.csrf_token = std::move(token);
  page.redirect_uri = *p.redirect_uri;
  auto answer = templates::render(http::status::ok, page);
  no_store(answer);
  return answer;
}

HttpResponse issue_code(const AppState& state, const AuthorizeParams& p, std::int64_t user_id) {
  const std::string code = crypto::generate_token();
  try {
    db::insert_authorization_code(state.db, velmora::hash::sha256_hex(code), *p.client_id, user_id,
                                  *p.redirect_uri, p.code_challenge, p.scope, state.now() + kCodeLifetime,
                                  kMaxClientsPerUser);
  } catch (const std::exception& e) {
    return internal_error("issuing authorization code", e);
  }
  velmora::log::info(log_target, "consent granted; issued authorization code",
                     {{"user_id", user_id}, {"client_id", *p.client_id}});
  std::optional<std::pair<std::string, std::string>> state_pair;
  if (p.state) state_pair.emplace("state", *p.state);
  auto answer = redirect_with_cookie(
      append_query(*p.redirect_uri, {std::pair<std::string, std::string>("code", code), state_pair}),
      std::nullopt);
  no_store(answer);
  return answer;
}

HttpResponse forbidden(std::string_view why) {
  velmora::log::warn(log_target, "consent refused", {{"reason", why}});
  return text_response(http::status::forbidden, "Forbidden: " + std::string(why));
}

}  // namespace

HttpResponse redirect_error(std::string_view redirect_uri, std::string_view error,
                            const std::optional<std::string>& state,
                            const std::optional<std::string>& description) {
  velmora::log::warn(log_target, "redirecting oauth error to client", {{"error", error}});
  std::optional<std::pair<std::string, std::string>> state_pair;
  if (state) state_pair.emplace("state", *state);
  std::optional<std::pair<std::string, std::string>> description_pair;
  if (description) description_pair.emplace("error_description", *description);
  return redirect_with_cookie(
      append_query(redirect_uri, {std::pair<std::string, std::string>("error", std::string(error)),
                                  description_pair, state_pair}),
      std::nullopt);
}

std::optional<std::string> redirect_uri_too_long(std::string_view redirect_uri) {
  return too_long("redirect_uri", redirect_uri, kMaxRedirectUriEncoded);
}

std::string sign_in_return_to(const AuthorizeParams& p, std::string_view raw_query) {
  const bool carried_as_sent =
      raw_query.size() <= kMaxReturnQuery && std::all_of(raw_query.begin(), raw_query.end(), [](char c) {
        return c > ' ' && c < '\x7f' && c != '"' && c != '\\';
      });
  if (carried_as_sent) {
    std::string out = "/authorize?";
    out += raw_query;
    return out;
  }
  std::string out = "/authorize?";
  bool first = true;
  for (const auto& [name, value] : carried_fields(p)) {
    if (!*value) continue;
    if (!first) out += '&';
    first = false;
    out += name;
    out += '=';
    out += velmora::text::percent_encode(**value);
  }
  return out;
}

std::string append_query(std::string_view url,
                         const std::vector<std::optional<std::pair<std::string, std::string>>>& pairs) {
  std::string added;
  for (const auto& pair : pairs) {
    if (!pair) continue;
    if (!added.empty()) added += '&';
    added += form_encode(pair->first) + "=" + form_encode(pair->second);
  }
  const auto hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(url.substr(0, hash));
  // A URL with an authority but no path serializes with the path "/".
  if (auto scheme_end = out.find("://"); scheme_end != std::string::npos) {
    const auto path_start = out.find_first_of("/?", scheme_end + 3);
    if (path_start == std::string::npos) {
      out += '/';
    } else if (out[path_start] == '?') {
      out.insert(path_start, "/");
    }
  }
  if (!added.empty()) {
    const auto mark = out.find('?');
    if (mark == std::string::npos) {
      out += '?';
    } else if (mark + 1 < out.size()) {
      out += '&';
    }
    out += added;
  }
  out += fragment;
  return out;
}

HttpResponse authorize(const AppState& state, const HttpRequest& request) {
  const std::string_view raw_query = form::raw_query(request.target());
  AuthorizeParams p;
  try {
    p = params_of(read_params(raw_query, false));
  } catch (const velmora::Error& e) {
    return query_rejection(e);
  }
  auto checked = check_request(state, p);
  if (checked.refusal) return std::move(*checked.refusal);

  auto browser = signed_in_session(state, request);
  if (!browser) return sign_in_first(state, p, raw_query);

  if (auto refusal = refuse_inactive_user(state, *browser->user_id, p)) return std::move(*refusal);
  // A user whose Hub grant ended (or who has no Hub token for another
  // reason) must get a new one from Hub before tokens here are of any use.
  try {
    if (!db::get_hub_token(state.db, *browser->user_id)) return sign_in_first(state, p, raw_query, browser);
  } catch (const std::exception& e) {
    return internal_error("loading Hub token", e);
  }
  // A GET only ever shows the page, whatever `consent` it carries: the grant
  // needs the form's POST with its anti-forgery token.
  auto token = consent_token(state, *browser, p);
  if (!token) return sign_in_first(state, p, raw_query, browser);
  return render_consent(*checked.client, p, std::move(*token));
}

HttpResponse authorize_consent(const AppState& state, const HttpRequest& request) {
  auto content_type = request.find(http::field::content_type);
  if (content_type == request.end() || !form::is_form_media_type(std::string_view(
                                           content_type->value().data(), content_type->value().size()))) {
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/x-www-form-urlencoded`");
  }
  form::Fields fields;
  try {
    fields = read_params(request.body(), true);
  } catch (const velmora::Error& e) {
    return text_response(http::status::unprocessable_entity,
                         fmt::format("Failed to deserialize form body: {}", velmora::message_of(e)));
  }
  if (csrf::is_cross_site(request, state.config.public_base_url)) return forbidden("cross-site request");
  const AuthorizeParams p = params_of(fields);
  auto checked = check_request(state, p);
  if (checked.refusal) return std::move(*checked.refusal);

  auto browser = signed_in_session(state, request);
  if (!browser || !csrf::token_matches(state.session_signer, *browser, kConsentPurpose,
                                       {*p.client_id, *p.redirect_uri, *p.code_challenge},
                                       fields.get(templates::csrf_field))) {
    return forbidden("missing or invalid anti-forgery token");
  }
  if (auto refusal = refuse_inactive_user(state, *browser->user_id, p)) return std::move(*refusal);
  if (p.consent != "granted") return redirect_error(*p.redirect_uri, "access_denied", p.state);
  return issue_code(state, p, *browser->user_id);
}

}  // namespace velmora_mcp::web::oauth_as
