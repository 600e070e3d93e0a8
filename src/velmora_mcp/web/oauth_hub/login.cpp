#include "velmora_mcp/web/oauth_hub/login.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/memory_account.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/errors.hpp"
#include "velmora_mcp/web/form.hpp"
#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/redirect_rules.hpp"
#include "velmora_mcp/web/session.hpp"
#include "velmora_mcp/web/session_cookie.hpp"
#include "velmora_mcp/web/templates.hpp"

namespace velmora_mcp::web {
namespace oauth_hub {

bool is_allowed(const HubClient& hub, const db::Pool& pool, const HubIdentity& identity) {
  if (hub.is_bootstrap_admin(identity)) return true;
  if (db::is_allowlisted(pool, identity.login)) return true;
  // Anyone can type any address into a Hub profile: it admits only with
  // Hub's word that it was verified.
  return identity.email && identity.email_verified && db::is_allowlisted(pool, *identity.email);
}

LoginOutcome complete_login(const HubClient& hub, const db::Pool& pool, const crypto::Crypto& crypto,
                            const HubIdentity& identity, const HubTokens& tokens) {
  // A banned account is locked at Hub: it signs in nowhere, the bootstrap
  // administrator's included.
  if (identity.banned) return {LoginOutcome::Kind::banned, std::nullopt};
  if (!is_allowed(hub, pool, identity)) return {LoginOutcome::Kind::not_allowed, std::nullopt};
  db::User user = db::upsert_user(pool, identity.hub_user_id, identity.email, identity.name,
                                  hub.is_bootstrap_admin(identity));
  // Disabling a user deletes the user's Hub token; signing in again must not
  // bring one back.
  if (user.status != "active") return {LoginOutcome::Kind::disabled, std::move(user)};
  store_hub_tokens(pool, crypto, user.id, tokens);
  return {LoginOutcome::Kind::admitted, std::move(user)};
}

HttpResponse start_sign_in(const AppState& state, std::optional<std::string> return_to,
                           const std::optional<session::BrowserSession>& signed_in, FailureAnswer failure,
                           const SignInLog& started) {
  AuthorizationRequest hub_request;
  try {
    hub_request = state.hub.authorize_url();
  } catch (const std::exception& e) {
    return failure("building Hub authorize URL", e);
  }
  session::BrowserSession browser{
      .hub_state = hub_request.state,
      .pkce_verifier = hub_request.pkce_verifier,
      .return_to = std::move(return_to),
      .sign_in_expires_at = state.now() + std::chrono::seconds(kSignInStateLifetime).count(),
  };
  if (signed_in) {
    browser.user_id = signed_in->user_id;
    browser.signed_in_until = signed_in->signed_in_until ? signed_in->signed_in_until : signed_in->expires_at;
    browser.csrf_secret = signed_in->csrf_secret;
  }
  std::string sealed;
  try {
    sealed = browser.seal(state.session_signer, state.now());
  } catch (const std::exception& e) {
    return failure("sealing session", e);
  }
  velmora::log::info(started.target, started.message, started.fields);
  return oauth_as::redirect_with_cookie(hub_request.url, sealed);
}

}  // namespace oauth_hub

namespace oauth_as {
namespace {

constexpr std::string_view log_target = "velmora_mcp::web::oauth_as";

// The state could not be spent (the store is busy or failing): the callback
// is turned away with the state unspent, so the same callback may be tried
// again.
HttpResponse store_busy(const std::exception& why) {
  velmora::log::repeated_event("state unspent", log_target, velmora::log::Level::warn,
                               "Hub callback turned away: its state could not be spent",
                               {{"error", velmora::format_error_report(why)}});
  auto res = text_response(http::status::service_unavailable, "Sign-in is busy; retry later");
  res.set(http::field::retry_after, std::to_string(std::chrono::seconds(kBusyRetryAfter).count()));
  return res;
}

}  // namespace

HttpResponse hub_callback(const AppState& state, const HttpRequest& request) {
  form::Fields params;
  try {
    params = form::read_fields(form::raw_query(request.target()), {"code", "state", "error"});
  } catch (const velmora::Error& e) {
    return query_rejection(e);
  }
  if (auto error = params.get("error"))
    return bad_request("Hub login failed: " + velmora::text::client_text_shown(*error));
  const auto code = params.get("code");
  if (!code) return bad_request("missing code on Hub callback");
  const auto hub_state = params.get("state");
  if (!hub_state) return bad_request("missing state on Hub callback");
  const auto cookie = cookie_value(request, session::kCookieName);
  if (!cookie) return bad_request("no browser session for Hub callback");
  session::BrowserSession browser;
  try {
    browser = session::BrowserSession::open(state.session_signer, *cookie, state.now());
  } catch (const std::exception&) {
    return bad_request("invalid browser session");
  }
  if (!crypto::equal_constant_time(*hub_state, browser.hub_state))
    return bad_request("Hub callback state mismatch");
  // A sign-in in progress keeps where to go afterwards; a session without it
  // has been here already (a reload, the back button), and its code is spent.
  if (!browser.return_to) return bad_request("this Hub sign-in is already complete");
  // The state serves one callback, whatever Hub answers: a replay never
  // reaches Hub. The store keeps it spent until it expires; it is stored as
  // its hash, like codes and tokens.
  db::SignInStateSpend spent = db::SignInStateSpend::used_already;
  try {
    spent = db::spend_sign_in_state(state.db, velmora::hash::sha256_hex(browser.hub_state),
                                    browser.sign_in_expires_at.value_or(0), state.now);
  } catch (const std::exception& e) {
    return store_busy(e);
  }
  switch (spent) {
    case db::SignInStateSpend::spent:
      break;
    case db::SignInStateSpend::used_already:
      return bad_request("this Hub sign-in was used already; start the sign-in again");
    case db::SignInStateSpend::expired:
      return bad_request("this Hub sign-in has expired; start the sign-in again");
  }
  // The state is spent: the same callback again would be told it was used,
  // so from here nothing may be refused memory, which would turn this one
  // into "retry later".
  const velmora::memory::NoRefusal unrefused;

  oauth_hub::HubTokens tokens;
  try {
    tokens = state.hub.exchange_code(*code, browser.pkce_verifier);
  } catch (const oauth_hub::HubGrantEnded&) {
    return bad_request("Hub refused the sign-in code (used already or expired); start the sign-in again");
  } catch (const std::exception& e) {
    return internal_error("exchanging Hub code", e);
  }
  oauth_hub::HubIdentity identity;
  try {
    identity = state.hub.fetch_identity(tokens.access_token);
  } catch (const std::exception& e) {
    return internal_error("fetching Hub identity", e);
  }
  oauth_hub::LoginOutcome outcome;
  try {
    outcome = oauth_hub::complete_login(state.hub, state.db, state.crypto, identity, tokens);
  } catch (const std::exception& e) {
    return internal_error("completing Hub login", e);
  }
  if (outcome.kind == oauth_hub::LoginOutcome::Kind::not_allowed) {
    // Entries must match exactly: the log shows what Hub sent, and whether
    // the address (which admits only when verified) was.
    velmora::log::warn(log_target, "Hub login denied: identity is not on the allowlist",
                       {{"login", identity.login},
                        {"email", identity.email.value_or("")},
                        {"email_verified", identity.email_verified}});
    return text_response(http::status::forbidden, "Access denied: not on the allowlist");
  }
  if (outcome.kind == oauth_hub::LoginOutcome::Kind::banned) {
    velmora::log::warn(log_target, "Hub login denied: the Hub account is banned");
    return text_response(http::status::forbidden, "Access denied: this account is banned at Hub");
  }
  if (outcome.kind == oauth_hub::LoginOutcome::Kind::disabled) {
    velmora::log::warn(log_target, "Hub login denied: user is disabled", {{"user_id", outcome.user->id}});
    return text_response(http::status::forbidden, "Access denied: this account is disabled");
  }

  velmora::log::info(log_target, "Hub login completed; session authenticated",
                     {{"user_id", outcome.user->id}});
  std::optional<std::string> return_to = std::move(browser.return_to);
  browser.return_to.reset();
  browser.user_id = outcome.user->id;
  browser.signed_in_until.reset();
  std::string sealed;
  try {
    sealed = browser.seal(state.session_signer, state.now());
  } catch (const std::exception& e) {
    return internal_error("sealing session", e);
  }
  const std::string target = return_to && is_safe_local_path(*return_to) ? *return_to : "/healthz";
  return redirect_with_cookie(target, sealed);
}

}  // namespace oauth_as

namespace admin {
namespace {

constexpr std::string_view log_target = "velmora_mcp::web::admin";

}  // namespace

HttpResponse login() {
  auto page = templates::render(http::status::ok, templates::LoginTemplate{"/login/start?return_to=/admin"});
  oauth_as::no_store(page);
  return page;
}

HttpResponse login_start(const AppState& state, const HttpRequest& request) {
  form::Fields params;
  try {
    params = form::read_fields(form::raw_query(request.target()), {"return_to"});
  } catch (const velmora::Error& e) {
    return oauth_as::query_rejection(e);
  }
  auto return_to = params.get("return_to");
  if (!return_to || !oauth_as::is_safe_local_path(*return_to)) return_to = "/admin";
  if (return_to->size() > kMaxLoginReturnToBytes) {
    return oauth_as::bad_request(fmt::format(
        "return_to is longer than {} bytes, more than a sign-in can carry", kMaxLoginReturnToBytes));
  }
  // A browser already signed in stays so: whoever sent it here (a page of
  // another site may), it goes on to where it was headed.
  // A cookie that does not open is no session: a new sign-in replaces it.
  if (oauth_as::signed_in_session(state.session_signer, request, state.now())) {
    return oauth_as::redirect_with_cookie(*return_to, std::nullopt);
  }

  return oauth_hub::start_sign_in(state, std::move(return_to), std::nullopt, internal_error,
                                  {log_target, "admin login started; redirecting to Hub", {}});
}

}  // namespace admin
}  // namespace velmora_mcp::web
