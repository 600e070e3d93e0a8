#pragma once
// The HTML pages of the HTTP service: sign-in, consent, administration and
// error pages. Every inserted value is HTML-escaped; an answer that carries a
// page may not be shown inside a frame of another site.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::web::templates {

// Sign-in page.
struct LoginTemplate {
  std::string start_url;
};

struct HiddenField {
  std::string name;
  std::string value;
};

// Consent page of the authorization endpoint. The form posts the hidden fields
// and the anti-forgery token back to /authorize with the person's answer.
struct ConsentTemplate {
  std::string client_name;
  std::string scope;
  std::vector<HiddenField> hidden_fields;
  std::string csrf_token;
  // Where the browser goes with the answer, shown exactly as the client sent it.
  std::string redirect_uri;
};

struct AllowlistRow {
  std::string entry;
  std::string added_by;
};

struct UserRow {
  std::string identity;
  std::string email;
  std::string name;
  std::string status;  // exactly "active" offers the disable form
  std::int64_t id = 0;
  std::int64_t sessions = 0;
  bool is_admin = false;
  // The signed-in administrator's own row or the bootstrap administrator's:
  // shown without the disable form.
  bool protected_from_disable = false;
};

struct SettingRow {
  std::string key;
  std::string value;
};

// Administration dashboard. Every form carries `csrf_token` as a hidden field.
struct AdminTemplate {
  std::string signed_in_as;
  std::vector<AllowlistRow> allowlist;
  std::vector<UserRow> users;
  std::vector<SettingRow> settings;
  std::string csrf_token;
};

// The name of the hidden form field that carries the anti-forgery token.
inline constexpr std::string_view csrf_field = "csrf_token";

// HTML escaping of an inserted value: & < > " ' become entities.
std::string escape_html(std::string_view text);

// The page with `status` and `content-type: text/html; charset=utf-8`; when
// the page cannot be written, a plain 500 "Internal Server Error" instead.
HttpResponse render(http::status status, const LoginTemplate& page);
HttpResponse render(http::status status, const ConsentTemplate& page);
HttpResponse render(http::status status, const AdminTemplate& page);

// The error page: the status number as title and heading, the message in a card.
HttpResponse error_page(http::status status, std::string_view message);

namespace detail {
// Turns the document that `write` produces into the answer; a failure of
// `write` is logged and becomes the plain 500 answer.
HttpResponse answer_page(http::status status, const std::function<std::string()>& write);
}  // namespace detail

}  // namespace velmora_mcp::web::templates
