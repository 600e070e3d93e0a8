/*
 * Serves the administration area: a gate that admits only an active administrator, the dashboard
 * page and four POST actions that edit the allowlist, disable users and set settings. Every action
 * runs through `form_action`, which passes the gate, decodes the form, checks Origin and the
 * anti-forgery token, and only then calls the action with the administrator and the form. Failures
 * of the store become the 500 page, naming the step that failed, and every answer leaves with
 * `Cache-Control: no-store`. `routes` binds each handler to its path with the shared state
 * captured, so that state lives as long as the route table does.
 */
#include "velmora_mcp/web/admin/admin.hpp"

#include <optional>
#include <string>

#include "common/log.hpp"
#include "common/text.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/csrf.hpp"
#include "velmora_mcp/web/errors.hpp"
#include "velmora_mcp/web/form.hpp"
#include "velmora_mcp/web/host_origin.hpp"
#include "velmora_mcp/web/session_cookie.hpp"
#include "velmora_mcp/web/templates.hpp"
#include "velmora_mcp/web/user_label.hpp"

namespace velmora_mcp::web::admin {
namespace {

constexpr std::string_view log_target = "velmora_mcp::web::admin";

// Admin pages and the answers to their forms show who may sign in and who
// is signed in: no cache keeps them.
HttpResponse no_store(HttpResponse response) {
  response.set(http::field::cache_control, "no-store");
  return response;
}

HttpResponse back_to_dashboard() {
  // A finished action sends the browser back to /admin, giving no cookie to set, so the session
  // stays as it was.
  return no_store(oauth_as::redirect_with_cookie("/admin", std::nullopt));
}

HttpResponse refused_form(std::string_view reason, std::string_view message) {
  // Only the short reason goes to the log; the visitor gets the longer message on a 403 page.
  velmora::log::warn(log_target, "admin form refused", {{"reason", reason}});
  return no_store(templates::error_page(http::status::forbidden, message));
}

// A header may repeat, so every value is collected and the origin check sees all of them, not just
// the first. The views point into `headers` and are valid only while it lives.
std::vector<std::string_view> header_values(const http::fields& headers, http::field name) {
  std::vector<std::string_view> values;
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) {
    values.emplace_back(it->value().data(), it->value().size());
  }
  return values;
}

// A form of another site, or one without this session's token, changes
// nothing. Browsers name the posting page's origin on every form POST; a
// request without one (not a browser) still needs the token.
std::optional<HttpResponse> check_forgery(const AppState& state, const SignedInAdmin& admin,
                                          const http::fields& headers,
                                          const std::optional<std::string>& token) {
  const HostOriginCheck origins(state.config.public_base_url);
  // A true result from `check_origin` ends the request with 403 before the token is looked at.
  if (origins.check_origin(header_values(headers, http::field::origin))) {
    return refused_form("cross-site origin", "Forbidden: this form was not sent from this site.");
  }
  // A missing token is refused without comparing. The purpose `kFormPurpose` with no extra parts
  // matches what `dashboard` passes to `form_token`, so a token from the page passes here.
  if (!token || !csrf::token_matches(state.session_signer, admin.session, kFormPurpose, {}, token)) {
    return refused_form(
        "missing or wrong anti-forgery token",
        "Forbidden: the form has expired or was not sent from this site. Reload the page and try again.");
  }
  return std::nullopt;
}

struct EntryForm {
  std::string entry;
  std::optional<std::string> csrf_token;
};
struct UserIdForm {
  // The 0 is only a default: `read_user_id` always sets the id from the required field.
  std::int64_t user_id = 0;
  std::optional<std::string> csrf_token;
};
struct SettingForm {
  std::string key;
  std::optional<std::string> value;
  std::optional<std::string> csrf_token;
};

// The token's field name, shared with the template, so the page posts it under the name these
// readers ask for.
constexpr std::string_view csrf = templates::csrf_field;

// Disabling is final as far as these pages go (a disabled administrator
// passes no admin gate and gets no session), so one click on the own row
// could lock the only administrator out for good. The bootstrap
// administrator's row (the one marked admin) is the one the service's
// configuration names: it stays too.
bool protected_from_disable(const db::User& admin, const db::User& target) {
  // E.g. an administrator with id 7: target 7 is protected, target 9 with `is_admin` set is
  // protected, target 9 without it is not.
  return target.id == admin.id || target.is_admin;
}

constexpr std::string_view kCannotDisableAdmin =
    "An administrator cannot be disabled from these pages: your own account and that of the "
    "bootstrap administrator stay active, so that someone can always administer the service.";

// Each form's fields, and the record read from them.
const std::initializer_list<std::string_view> kEntryFields = {"entry", csrf};
EntryForm read_entry(const form::Body& f) {
  // The token is read as optional, so a form without one still decodes and is refused by the
  // forgery check with its 403, not by the decoder.
  return {f.required("entry"), f.optional(csrf)};
}
const std::initializer_list<std::string_view> kUserIdFields = {"user_id", csrf};
UserIdForm read_user_id(const form::Body& f) {
  return {f.required_i64("user_id"), f.optional(csrf)};
}
const std::initializer_list<std::string_view> kSettingFields = {"key", "value", csrf};
SettingForm read_setting(const form::Body& f) {
  return {f.required("key"), f.optional("value"), f.optional(csrf)};
}

// The common frame of the actions: pass the gate, decode the form, pass the
// forgery check, then `act` with the administrator and the form. The gate
// comes first: a request without an administrator's session is refused
// before its body is read, whatever it holds.
template <typename Form, typename Read, typename Act>
HttpResponse form_action(const AppState& state, const HttpRequest& request,
                         std::initializer_list<std::string_view> fields, Read read, Act act) {
  // The gate's refusals already carry no-store from `require_admin`, so they are returned as they
  // are.
  auto gate = require_admin(state, request);
  if (auto* refusal = std::get_if<HttpResponse>(&gate)) return std::move(*refusal);
  const auto& admin = std::get<SignedInAdmin>(gate);
  auto decoded = form::decode<Form>(request, fields, read);
  // Decoding refusals come without the header, so it is added here.
  if (auto* refusal = std::get_if<HttpResponse>(&decoded)) return no_store(std::move(*refusal));
  const Form& form = std::get<Form>(decoded);
  if (auto refusal = check_forgery(state, admin, request, form.csrf_token)) return std::move(*refusal);
  // `set` replaces the field, so marking a response that `back_to_dashboard` already marked does
  // no harm; error pages from `act` get it here.
  return no_store(act(admin, form));
}

}  // namespace

std::variant<SignedInAdmin, HttpResponse> require_admin(const AppState& state, const http::fields& headers) {
  // The session is checked against the state's clock, so a lapsed session counts as none.
  const auto session = oauth_as::signed_in_session(state.session_signer, headers, state.now());
  if (!session) {
    // Anyone may ask: a crowd's requests are counted, not written each.
    velmora::log::repeated_event("no session", log_target, velmora::log::Level::warn,
                                 "admin access denied: no authenticated session");
    return no_store(forbidden());
  }
  std::optional<db::User> user;
  try {
    user = db::get_user_by_id(state.db, *session->user_id);
  } catch (const std::exception& e) {
    return no_store(internal_error("loading admin user", e));
  }
  if (!user) {
    velmora::log::warn(log_target, "admin access denied: unknown user", {{"user_id", *session->user_id}});
    return no_store(forbidden());
  }
  // Both must hold: an admin whose status is anything but exactly "active" is refused like a
  // non-admin.
  if (!user->is_admin || user->status != "active") {
    velmora::log::warn(log_target, "admin access denied: not an active admin",
                       {{"user_id", user->id}, {"is_admin", user->is_admin}, {"status", user->status}});
    return no_store(forbidden());
  }
  return SignedInAdmin{std::move(*user), std::move(*session)};
}

HttpResponse dashboard(const AppState& state, const HttpRequest& request) {
  auto gate = require_admin(state, request);
  if (auto* refusal = std::get_if<HttpResponse>(&gate)) return std::move(*refusal);
  const auto& admin = std::get<SignedInAdmin>(gate);

  templates::AdminTemplate page;
  // Each step names itself for the log when the store fails.
  std::string_view step = "listing allowlist";
  try {
    for (auto& row : db::list_allowlist(state.db)) {
      page.allowlist.push_back({std::move(row.hub_login_or_email), row.added_by.value_or("")});
    }
    // One moment for every count, so the page compares users fairly.
    const std::int64_t now = state.now();
    step = "listing users";
    auto users = db::list_users(state.db);
    step = "counting sessions";
    for (auto& user : users) {
      // One count query per user, so the page costs one query per listed user on top of the three
      // lists.
      const std::int64_t sessions = db::count_active_access_tokens(state.db, user.id, now);
      templates::UserRow row{std::move(user.hub_user_id),
                             user.email.value_or(""),
                             user.display_name.value_or(""),
                             std::move(user.status),
                             user.id,
                             sessions,
                             user.is_admin};
      // This reads only `id` and `is_admin`, which the moves above leave intact; moving those
      // string members first is fine.
      row.protected_from_disable = protected_from_disable(admin.user, user);
      page.users.push_back(std::move(row));
    }
    step = "listing settings";
    for (auto& row : db::list_settings(state.db))
      page.settings.push_back({std::move(row.key), std::move(row.value)});
  } catch (const std::exception& e) {
    return no_store(internal_error(step, e));
  }
  page.signed_in_as = user_label(admin.user);
  // If no token can be made the page gets an empty one, and every form it posts then fails the
  // forgery check.
  page.csrf_token = csrf::form_token(state.session_signer, admin.session, kFormPurpose, {}).value_or("");
  return no_store(templates::render(http::status::ok, page));
}

HttpResponse allowlist_add(const AppState& state, const HttpRequest& request) {
  return form_action<EntryForm>(
      state, request, kEntryFields, read_entry, [&](const SignedInAdmin& admin, const EntryForm& form) {
        // Entries are trimmed, so "  alice  " is stored as "alice" and a blank or whitespace-only
        // entry is a 400.
        const std::string entry(velmora::text::trim(form.entry));
        if (entry.empty())
          return templates::error_page(http::status::bad_request, "Allowlist entry must not be empty");
        try {
          // The adding administrator's label is stored with the entry and shown on the dashboard.
          db::add_allowlist_entry(state.db, entry, user_label(admin.user));
        } catch (const std::exception& e) {
          return internal_error("adding allowlist entry", e);
        }
        return back_to_dashboard();
      });
}

HttpResponse allowlist_remove(const AppState& state, const HttpRequest& request) {
  return form_action<EntryForm>(state, request, kEntryFields, read_entry,
                                [&](const SignedInAdmin&, const EntryForm& form) {
                                  try {
                                    // Trimmed the same way as on add, so an entry can be removed
                                    // by the text that was typed when it was added.
                                    db::remove_allowlist_entry(state.db, velmora::text::trim(form.entry));
                                  } catch (const std::exception& e) {
                                    return internal_error("removing allowlist entry", e);
                                  }
                                  return back_to_dashboard();
                                });
}

HttpResponse user_disable(const AppState& state, const HttpRequest& request) {
  return form_action<UserIdForm>(
      state, request, kUserIdFields, read_user_id, [&](const SignedInAdmin& admin, const UserIdForm& form) {
        try {
          auto target = db::get_user_by_id(state.db, form.user_id);
          // The stored record is checked, not the form, so the rule holds whatever the form
          // claims; an id with no user is not refused here.
          if (target && protected_from_disable(admin.user, *target)) {
            velmora::log::warn(log_target, "admin refused to disable an administrator",
                               {{"user_id", target->id}});
            return templates::error_page(http::status::bad_request, kCannotDisableAdmin);
          }
          // Disabling and revoking the user's tokens is one store call, so one failure ends both
          // with the 500 page.
          db::disable_user_and_revoke_tokens(state.db, form.user_id);
        } catch (const std::exception& e) {
          return internal_error("disabling user", e);
        }
        return back_to_dashboard();
      });
}

HttpResponse settings_set(const AppState& state, const HttpRequest& request) {
  return form_action<SettingForm>(
      state, request, kSettingFields, read_setting, [&](const SignedInAdmin&, const SettingForm& form) {
        // Only the key is trimmed; the value is stored as sent, and an absent value is stored as
        // the empty string.
        const std::string key(velmora::text::trim(form.key));
        if (key.empty())
          return templates::error_page(http::status::bad_request, "Setting key must not be empty");
        try {
          db::set_setting(state.db, key, form.value.value_or(""));
        } catch (const std::exception& e) {
          return internal_error("saving setting", e);
        }
        return back_to_dashboard();
      });
}

std::vector<Route> routes(const std::shared_ptr<const AppState>& state) {
  // The wrapper takes a plain handler pointer and copies `state` into each closure, keeping the
  // state alive while any route exists.
  auto row = [&](http::verb method, std::string path,
                 HttpResponse (*handler)(const AppState&, const HttpRequest&)) {
    return Route{
        .method = method, .path = std::move(path), .handler = [state, handler](const HttpRequest& request) {
          return handler(*state, request);
        }};
  };
  // One GET for the page and four POSTs for its forms; the paths must match the actions the
  // template's forms post to.
  return {
      row(http::verb::get, "/admin", &dashboard),
      row(http::verb::post, "/admin/allowlist/add", &allowlist_add),
      row(http::verb::post, "/admin/allowlist/remove", &allowlist_remove),
      row(http::verb::post, "/admin/users/disable", &user_disable),
      row(http::verb::post, "/admin/settings", &settings_set),
  };
}

}  // namespace velmora_mcp::web::admin
