/*
 * Renders the service's HTML pages with Mustache. Each `render` overload copies its page struct
 * into `mstch::data`, renders the page template with `fill`, and inserts the result unescaped into
 * the shared layout. Every double-brace value goes through `escape_html`. `answer_page` runs the
 * rendering, turns any exception into a logged plain-text 500, and adds headers that forbid
 * framing.
 */
#include "velmora_mcp/web/templates.hpp"

#include <kainjow/mustache.hpp>

#include <exception>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"

namespace velmora_mcp::web::templates {
namespace {

namespace mstch = kainjow::mustache;

constexpr std::string_view log_target = "velmora_mcp::web::templates";

// All greys are #888 at different opacities, so the page reads in light and
// dark colour schemes alike.
constexpr const char* layout_template = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}} - velmora-mcp</title>
<style>
:root { color-scheme: light dark; }
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; line-height: 1.5; padding: 2rem; max-width: 60rem; margin: 0 auto; }
h1 { font-size: 1.5rem; }
h2 { font-size: 1.15rem; margin-top: 2rem; padding-bottom: 0.25rem; border-bottom: 1px solid rgba(136, 136, 136, 0.3); }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 0.35rem 0.5rem; border-bottom: 1px solid rgba(136, 136, 136, 0.2); }
th { font-weight: 600; }
.inline { display: inline; margin: 0; }
.muted { color: rgba(136, 136, 136, 0.9); }
.row-actions form { margin: 0; }
.card { border: 1px solid rgba(136, 136, 136, 0.35); border-radius: 0.5rem; padding: 1.5rem; margin-top: 1rem; }
.primary { font-weight: 600; }
input[type="text"] { min-width: 12rem; }
button { cursor: pointer; }
code { background: rgba(136, 136, 136, 0.15); border-radius: 0.25rem; padding: 0.05rem 0.3rem; }
</style>
</head>
<body>
<main>
{{{content}}}</main>
</body>
</html>
)";

// `status` is filled with the numeric code as text, from `status_number`.
constexpr const char* error_template = R"(<h1>{{status}}</h1>
<div class="card">
<p>{{message}}</p>
</div>
)";

constexpr const char* login_template = R"(<h1>velmora-mcp</h1>
<div class="card">
<p>Sign in with your YouTrack Hub account to continue.</p>
<p><a class="primary" href="{{start_url}}">Sign in with YouTrack Hub &rarr;</a></p>
<p class="muted">Access is limited to allowlisted accounts.</p>
</div>
)";

// The form posts back to POST /authorize. Each hidden field is repeated as one input; its values
// sit inside double-quoted attributes, and `escape_html` escapes '"', so they cannot close the
// attribute.
constexpr const char* consent_template = R"(<h1>Authorize access</h1>
<div class="card">
<p><span class="primary">{{client_name}}</span> is requesting access to act on your behalf via velmora-mcp.</p>
<p class="muted">Scope: <code>{{scope}}</code></p>
<p class="muted">Your answer goes to <code>{{redirect_uri}}</code></p>
<form method="post" action="/authorize">
{{#hidden_fields}}
<input type="hidden" name="{{name}}" value="{{value}}">
{{/hidden_fields}}
<input type="hidden" name="csrf_token" value="{{csrf_token}}">
<button type="submit" name="consent" value="granted" class="primary">Authorize</button>
<button type="submit" name="consent" value="denied">Deny</button>
</form>
</div>
)";

// `csrf_token` is used inside the `allowlist` and `users` sections; Mustache falls back to the
// enclosing data, so the top-level token fills every row's form. The inverted sections show
// placeholder rows for empty lists.
constexpr const char* admin_template = R"(<h1>velmora-mcp admin</h1>
<p class="muted">Signed in as <span class="primary">{{signed_in_as}}</span></p>
<h2>Allowlist</h2>
<p class="muted">The allowlist decides who may sign in, nothing more: removing an entry ends no access a user already has. To cut a user off, use &ldquo;Disable &amp; revoke&rdquo; on the user below.</p>
<form class="inline" method="post" action="/admin/allowlist/add">
<input type="hidden" name="csrf_token" value="{{csrf_token}}">
<input type="text" name="entry" placeholder="hub login or email" required>
<button type="submit">Add</button>
</form>
<table>
<thead><tr><th>Login / email</th><th>Added by</th><th></th></tr></thead>
<tbody>
{{#allowlist}}
<tr><td><code>{{entry}}</code></td><td class="muted">{{added_by}}</td><td class="row-actions"><form class="inline" method="post" action="/admin/allowlist/remove"><input type="hidden" name="csrf_token" value="{{csrf_token}}"><input type="hidden" name="entry" value="{{entry}}"><button type="submit">Remove</button></form></td></tr>
{{/allowlist}}
{{^allowlist}}
<tr><td colspan="3" class="muted">No allowlist entries.</td></tr>
{{/allowlist}}
</tbody>
</table>
<h2>Users</h2>
<table>
<thead><tr><th>Identity</th><th>Email</th><th>Name</th><th>Admin</th><th>Status</th><th>Sessions</th><th></th></tr></thead>
<tbody>
{{#users}}
<tr><td><code>{{identity}}</code></td><td>{{email}}</td><td>{{name}}</td><td>{{admin}}</td><td>{{status}}</td><td>{{sessions}}</td><td class="row-actions">{{#active}}{{#protected}}<span class="muted">cannot be disabled here</span>{{/protected}}{{^protected}}<form class="inline" method="post" action="/admin/users/disable"><input type="hidden" name="csrf_token" value="{{csrf_token}}"><input type="hidden" name="user_id" value="{{id}}"><button type="submit">Disable &amp; revoke</button></form>{{/protected}}{{/active}}{{^active}}<span class="muted">disabled</span>{{/active}}</td></tr>
{{/users}}
{{^users}}
<tr><td colspan="7" class="muted">No users yet.</td></tr>
{{/users}}
</tbody>
</table>
<h2>Settings</h2>
<form class="inline" method="post" action="/admin/settings">
<input type="hidden" name="csrf_token" value="{{csrf_token}}">
<input type="text" name="key" placeholder="key" required>
<input type="text" name="value" placeholder="value">
<button type="submit">Set</button>
</form>
<table>
<thead><tr><th>Key</th><th>Value</th></tr></thead>
<tbody>
{{#settings}}
<tr><td><code>{{key}}</code></td><td>{{value}}</td></tr>
{{/settings}}
{{^settings}}
<tr><td colspan="2" class="muted">No settings.</td></tr>
{{/settings}}
</tbody>
</table>
)";

// Renders one template; a template that does not parse or render throws.
std::string fill(const char* text, const mstch::data& data) {
  // The custom escape is set before rendering, so every double-brace value in this template goes
  // through `escape_html`.
  mstch::mustache tmpl{text};
  tmpl.set_custom_escape([](const std::string& s) { return escape_html(s); });
  // The first check catches parse errors. The render below can also set an error, hence the second
  // check. Both throw into `answer_page`'s catch.
  if (!tmpl.is_valid()) throw std::runtime_error(tmpl.error_message());
  std::string out = tmpl.render(data);
  if (!tmpl.is_valid()) throw std::runtime_error(tmpl.error_message());
  return out;
}

// The content is rendered first and then placed into the layout; the title passes through the
// layout's escaping.
std::string document(std::string_view title, const char* content_template, const mstch::data& data) {
  mstch::data layout;
  layout.set("title", std::string(title));
  layout.set("content", fill(content_template, data));
  return fill(layout_template, layout);
}

std::string status_number(http::status status) {
  // For example, `not_found` gives "404".
  return std::to_string(static_cast<unsigned>(status));
}

// Built without any template, so the fallback cannot fail the same way the page did; `nosniff`
// keeps browsers from guessing another content type.
HttpResponse plain_internal_error() {
  HttpResponse res{http::status::internal_server_error, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "Internal Server Error";
  res.prepare_payload();
  return res;
}

}  // namespace

// Works byte by byte, so UTF-8 sequences pass unchanged, since none of their bytes match. Example:
// "<a href='x'>" becomes "&lt;a href=&#x27;x&#x27;&gt;".
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace detail {

// `write` runs inside the try, so a failed render never leaves a partial body. Only
// `std::exception` is caught; the error is logged with its message.
HttpResponse answer_page(http::status status, const std::function<std::string()>& write) {
  std::string body;
  try {
    body = write();
  } catch (const std::exception& e) {
    velmora::log::error(log_target, "template render failed", {{"error", velmora::message_of(e)}});
    return plain_internal_error();
  }
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  // Pages hold forms that act for the signed-in person: no other site may
  // show them inside a frame (clickjacking).
  res.set(http::field::x_frame_options, "DENY");
  // The CSP `frame-ancestors` directive repeats the refusal for browsers that go by it rather than
  // `X-Frame-Options`.
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace detail

HttpResponse render(http::status status, const LoginTemplate& page) {
  // The page is captured by reference; `answer_page` calls the lambda before returning, so the
  // reference is still valid.
  return detail::answer_page(status, [&] {
    mstch::data data;
    data.set("start_url", page.start_url);
    return document("Sign in", login_template, data);
  });
}

HttpResponse render(http::status status, const ConsentTemplate& page) {
  return detail::answer_page(status, [&] {
    mstch::data fields{mstch::data::type::list};
    for (const auto& field : page.hidden_fields) {
      mstch::data item;
      item.set("name", field.name);
      item.set("value", field.value);
      fields << item;
    }
    mstch::data data;
    data.set("client_name", page.client_name);
    data.set("scope", page.scope);
    data.set("hidden_fields", fields);
    data.set("csrf_token", page.csrf_token);
    data.set("redirect_uri", page.redirect_uri);
    return document("Authorize", consent_template, data);
  });
}

HttpResponse render(http::status status, const AdminTemplate& page) {
  return detail::answer_page(status, [&] {
    mstch::data allowlist{mstch::data::type::list};
    for (const auto& row : page.allowlist) {
      mstch::data item;
      item.set("entry", row.entry);
      item.set("added_by", row.added_by);
      allowlist << item;
    }
    mstch::data users{mstch::data::type::list};
    for (const auto& row : page.users) {
      mstch::data item;
      item.set("identity", row.identity);
      item.set("email", row.email);
      item.set("name", row.name);
      // Shown as the text "yes" or "no".
      item.set("admin", row.is_admin ? "yes" : "no");
      item.set("status", row.status);
      item.set("sessions", std::to_string(row.sessions));
      item.set("id", std::to_string(row.id));
      // Only the exact status "active" gets the disable form; any other status shows "disabled".
      item.set("active", mstch::data{row.status == "active"});
      // An active user with this flag gets a note instead of the disable form.
      item.set("protected", mstch::data{row.protected_from_disable});
      users << item;
    }
    mstch::data settings{mstch::data::type::list};
    for (const auto& row : page.settings) {
      mstch::data item;
      item.set("key", row.key);
      item.set("value", row.value);
      settings << item;
    }
    mstch::data data;
    data.set("signed_in_as", page.signed_in_as);
    data.set("allowlist", allowlist);
    data.set("users", users);
    data.set("settings", settings);
    data.set("csrf_token", page.csrf_token);
    return document("Admin", admin_template, data);
  });
}

HttpResponse error_page(http::status status, std::string_view message) {
  return detail::answer_page(status, [&] {
    // The number serves as both the page title and the heading; the message is escaped like any
    // other value.
    const std::string number = status_number(status);
    mstch::data data;
    data.set("status", number);
    data.set("message", std::string(message));
    return document(number, error_template, data);
  });
}

}  // namespace velmora_mcp::web::templates
