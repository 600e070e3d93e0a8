// The service's HTML pages and error answers: exact texts, escaping of every
// inserted value, statuses, headers and log events.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "velmora_mcp/web/errors.hpp"
#include "velmora_mcp/web/templates.hpp"

namespace velmora_mcp::web {
namespace {

using Json = nlohmann::json;

std::vector<Json> g_events;
void capture(std::string_view line) {
  g_events.push_back(Json::parse(line));
}

struct WebPagesTest : ::testing::Test {
  void SetUp() override {
    g_events.clear();
    velmora::log::set_sink(&capture);
    velmora::log::configure({*velmora::log::parse_filter("trace"), velmora::log::Format::json, false});
  }
  void TearDown() override {
    velmora::log::set_sink(nullptr);
    velmora::log::configure({});
  }
};

std::string header(const HttpResponse& res, http::field f) {
  return std::string(res[f]);
}

// The content of the page's <main> element.
std::string main_of(const HttpResponse& res) {
  const std::string& body = res.body();
  auto start = body.find("<main>\n");
  auto end = body.find("</main>");
  if (start == std::string::npos || end == std::string::npos) return "<no main>";
  return body.substr(start + 7, end - start - 7);
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

void expect_html_page(const HttpResponse& res, http::status status, const std::string& title) {
  EXPECT_EQ(res.result(), status);
  EXPECT_EQ(header(res, http::field::content_type), "text/html; charset=utf-8");
  EXPECT_EQ(header(res, http::field::x_frame_options), "DENY");
  EXPECT_EQ(std::string(res["Content-Security-Policy"]), "frame-ancestors 'none'");
  EXPECT_EQ(header(res, http::field::content_length), std::to_string(res.body().size()));
  const std::string& body = res.body();
  EXPECT_TRUE(
      body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>" +
                       title + " - velmora-mcp</title>\n<style>\n:root { color-scheme: light dark; }"))
      << body;
  EXPECT_TRUE(body.ends_with("</main>\n</body>\n</html>\n")) << body;
}

TEST_F(WebPagesTest, SignInPage) {
  auto res = templates::render(http::status::ok, templates::LoginTemplate{"/login/start?return_to=/admin"});
  expect_html_page(res, http::status::ok, "Sign in");
  EXPECT_EQ(
      main_of(res),
      "<h1>velmora-mcp</h1>\n"
      "<div class=\"card\">\n"
      "<p>Sign in with your YouTrack Hub account to continue.</p>\n"
      "<p><a class=\"primary\" href=\"/login/start?return_to=/admin\">Sign in with YouTrack Hub &rarr;</a></p>\n"
      "<p class=\"muted\">Access is limited to allowlisted accounts.</p>\n"
      "</div>\n");
}

TEST_F(WebPagesTest, ConsentPageShowsTheRedirectUriAndPostsHiddenFieldsWithTheAntiForgeryToken) {
  templates::ConsentTemplate page{"Claude",
                                  "offline_access",
                                  {{"response_type", "code"}, {"client_id", "c1"}, {"state", ""}},
                                  "tok-1",
                                  "http://127.0.0.1:33418/cb?x=<1>"};
  auto res = templates::render(http::status::ok, page);
  expect_html_page(res, http::status::ok, "Authorize");
  EXPECT_EQ(
      main_of(res),
      "<h1>Authorize access</h1>\n"
      "<div class=\"card\">\n"
      "<p><span class=\"primary\">Claude</span> is requesting access to act on your behalf via velmora-mcp.</p>\n"
      "<p class=\"muted\">Scope: <code>offline_access</code></p>\n"
      "<p class=\"muted\">Your answer goes to <code>http://127.0.0.1:33418/cb?x=&lt;1&gt;</code></p>\n"
      "<form method=\"post\" action=\"/authorize\">\n"
      "<input type=\"hidden\" name=\"response_type\" value=\"code\">\n"
      "<input type=\"hidden\" name=\"client_id\" value=\"c1\">\n"
      "<input type=\"hidden\" name=\"state\" value=\"\">\n"
      "<input type=\"hidden\" name=\"csrf_token\" value=\"tok-1\">\n"
      "<button type=\"submit\" name=\"consent\" value=\"granted\" class=\"primary\">Authorize</button>\n"
      "<button type=\"submit\" name=\"consent\" value=\"denied\">Deny</button>\n"
      "</form>\n"
      "</div>\n");
}

TEST_F(WebPagesTest, AdminPageRowsAndForms) {
  templates::AdminTemplate page;
  page.signed_in_as = "Ada Admin";
  page.csrf_token = "tok-2";
  page.allowlist = {{"bob@example.com", "Ada"}, {"carol", ""}};
  page.users = {{"hub-1", "ada@example.com", "Ada", "active", 7, 3, true},
                {"hub-2", "", "", "disabled", 8, 0, false},
                {"hub-3", "", "", "Active", 9, 1, false}};
  page.settings = {{"motd", "hello"}};
  auto res = templates::render(http::status::ok, page);
  expect_html_page(res, http::status::ok, "Admin");
  const std::string main = main_of(res);

  const std::string form_token = "<input type=\"hidden\" name=\"csrf_token\" value=\"tok-2\">";
  const std::vector<std::string> fragments = {
      "<h1>velmora-mcp admin</h1>\n<p class=\"muted\">Signed in as <span class=\"primary\">Ada Admin</span></p>\n"
      "<h2>Allowlist</h2>\n",
      "<form class=\"inline\" method=\"post\" action=\"/admin/allowlist/add\">\n" + form_token +
          "\n<input type=\"text\" name=\"entry\" placeholder=\"hub login or email\" required>\n"
          "<button type=\"submit\">Add</button>\n</form>",
      "<thead><tr><th>Login / email</th><th>Added by</th><th></th></tr></thead>",
      "<tr><td><code>bob@example.com</code></td><td class=\"muted\">Ada</td><td class=\"row-actions\">"
      "<form class=\"inline\" method=\"post\" action=\"/admin/allowlist/remove\">" +
          form_token +
          "<input type=\"hidden\" name=\"entry\" value=\"bob@example.com\"><button type=\"submit\">Remove</button>"
          "</form></td></tr>",
      "<tr><td><code>carol</code></td><td class=\"muted\"></td>",
      "<h2>Users</h2>",
      "<thead><tr><th>Identity</th><th>Email</th><th>Name</th><th>Admin</th><th>Status</th><th>Sessions</th>"
      "<th></th></tr></thead>",
      "<tr><td><code>hub-1</code></td><td>ada@example.com</td><td>Ada</td><td>yes</td><td>active</td><td>3</td>"
      "<td class=\"row-actions\"><form class=\"inline\" method=\"post\" action=\"/admin/users/disable\">" +
          form_token +
          "<input type=\"hidden\" name=\"user_id\" value=\"7\"><button type=\"submit\">Disable &amp; revoke</button>"
          "</form></td></tr>",
      "<tr><td><code>hub-2</code></td><td></td><td></td><td>no</td><td>disabled</td><td>0</td>"
      "<td class=\"row-actions\"><span class=\"muted\">disabled</span></td></tr>",
      // Only the exact text "active" offers the disable form.
      "<tr><td><code>hub-3</code></td><td></td><td></td><td>no</td><td>Active</td><td>1</td>"
      "<td class=\"row-actions\"><span class=\"muted\">disabled</span></td></tr>",
      "<h2>Settings</h2>\n<form class=\"inline\" method=\"post\" action=\"/admin/settings\">\n" + form_token +
          "\n<input type=\"text\" name=\"key\" placeholder=\"key\" required>\n"
          "<input type=\"text\" name=\"value\" placeholder=\"value\">\n<button type=\"submit\">Set</button>\n</form>",
      "<thead><tr><th>Key</th><th>Value</th></tr></thead>",
      "<tr><td><code>motd</code></td><td>hello</td></tr>",
  };
  std::size_t at = 0;
  for (const auto& fragment : fragments) {
    auto found = main.find(fragment, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order:\n"
                                        << fragment << "\n--- in ---\n"
                                        << main;
    at = found + fragment.size();
  }
  EXPECT_EQ(count(main, "action=\"/admin/users/disable\""), 1u);
  EXPECT_EQ(count(main, "No allowlist entries."), 0u);
  EXPECT_EQ(count(main, "No users yet."), 0u);
  EXPECT_EQ(count(main, "No settings."), 0u);
}

TEST_F(WebPagesTest, AdminPageWithEmptyListsShowsPlaceholdersAndAllForms) {
  auto res = templates::render(http::status::ok, templates::AdminTemplate{});
  expect_html_page(res, http::status::ok, "Admin");
  const std::string main = main_of(res);
  EXPECT_EQ(count(main, "<tr><td colspan=\"3\" class=\"muted\">No allowlist entries.</td></tr>"), 1u);
  EXPECT_EQ(count(main, "<tr><td colspan=\"7\" class=\"muted\">No users yet.</td></tr>"), 1u);
  EXPECT_EQ(count(main, "<tr><td colspan=\"2\" class=\"muted\">No settings.</td></tr>"), 1u);
  EXPECT_EQ(count(main, "action=\"/admin/allowlist/add\""), 1u);
  EXPECT_EQ(count(main, "action=\"/admin/settings\""), 1u);
  EXPECT_EQ(count(main, "<form"), 2u);
}

// Every inserted value, in text and in attributes, is escaped; nothing hostile
// reaches the markup.
TEST_F(WebPagesTest, EveryInsertedValueIsEscaped) {
  const std::string evil = "<script>alert(\"x\" & 'y')</script>";
  const std::string escaped = "&lt;script&gt;alert(&quot;x&quot; &amp; &#x27;y&#x27;)&lt;/script&gt;";

  templates::AdminTemplate admin;
  admin.signed_in_as = evil;
  admin.csrf_token = evil;
  admin.allowlist = {{evil, evil}};
  admin.users = {{evil, evil, evil, evil, 1, 0, false}};
  admin.settings = {{evil, evil}};

  struct Case {
    const char* page;
    HttpResponse res;
    std::size_t slots;
  };
  const std::vector<Case> cases = {
      {"sign-in", templates::render(http::status::ok, templates::LoginTemplate{evil}), 1},
      {"consent",
       templates::render(http::status::ok,
                         templates::ConsentTemplate{evil, evil, {{evil, evil}}, evil, evil}),
       6},
      // signed_in_as; the token in three forms (no disable form); entry twice;
      // added_by; identity, email, name, status; key and value.
      {"admin", templates::render(http::status::ok, admin), 13},
      {"error", templates::error_page(http::status::bad_request, evil), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(c.res.result(), c.page == std::string("error") ? http::status::bad_request : http::status::ok);
    EXPECT_EQ(count(c.res.body(), escaped), c.slots);
    EXPECT_EQ(count(c.res.body(), "<script>"), 0u);
    EXPECT_EQ(count(c.res.body(), "'y'"), 0u);
  }
}

TEST_F(WebPagesTest, ErrorPageCarriesTheStatusNumber) {
  auto res = templates::error_page(http::status::bad_request, "Allowlist entry must not be empty");
  expect_html_page(res, http::status::bad_request, "400");
  EXPECT_EQ(main_of(res),
            "<h1>400</h1>\n<div class=\"card\">\n<p>Allowlist entry must not be empty</p>\n</div>\n");
}

TEST_F(WebPagesTest, AWriteFailureAnswersPlain500AndLogsIt) {
  auto res = templates::detail::answer_page(
      http::status::ok, []() -> std::string { throw std::runtime_error("value cannot be written"); });
  EXPECT_EQ(res.result(), http::status::internal_server_error);
  EXPECT_EQ(header(res, http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body(), "Internal Server Error");
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0]["level"], "ERROR");
  EXPECT_EQ(g_events[0]["fields"]["message"], "template render failed");
  EXPECT_EQ(g_events[0]["fields"]["error"], "value cannot be written");
}

TEST_F(WebPagesTest, PlainTextOAuthErrors) {
  auto bad = oauth_as::bad_request("unknown client_id");
  EXPECT_EQ(bad.result(), http::status::bad_request);
  EXPECT_EQ(header(bad, http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(bad.body(), "Bad Request: unknown client_id");
  EXPECT_EQ(header(bad, http::field::content_length), std::to_string(bad.body().size()));

  // Only the outermost text of a wrapped failure is logged; none reaches the answer.
  std::exception_ptr failure;
  try {
    velmora::with_context("inserting oauth client", [] { throw std::runtime_error("disk I/O error"); });
  } catch (...) {
    failure = std::current_exception();
  }
  HttpResponse internal;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    internal = oauth_as::internal_error("registering client", e);
  }
  EXPECT_EQ(internal.result(), http::status::internal_server_error);
  EXPECT_EQ(header(internal, http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(internal.body(), "Internal Server Error");

  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0]["level"], "WARN");
  EXPECT_EQ(g_events[0]["fields"], (Json{{"message", "authorization-server request rejected (400)"},
                                         {"reason", "unknown client_id"}}));
  EXPECT_EQ(g_events[1]["level"], "ERROR");
  EXPECT_EQ(g_events[1]["fields"],
            Json::parse(R"({"message": "registering client", "error": "inserting oauth client"})"));
}

TEST_F(WebPagesTest, OAuthJsonErrorIsExactlyTwoKeysInOrder) {
  auto res = oauth_as::oauth_json_error(http::status::bad_request, "invalid_request",
                                        "code_verifier \"x\" does not match");
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_EQ(header(res, http::field::content_type), "application/json");
  EXPECT_EQ(header(res, http::field::cache_control), "no-store");
  EXPECT_EQ(res.body(),
            R"({"error":"invalid_request","error_description":"code_verifier \"x\" does not match"})");
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0]["level"], "WARN");
  EXPECT_EQ(
      g_events[0]["fields"],
      Json::parse(
          R"({"message": "oauth error response", "error": "invalid_request", "description": "code_verifier \"x\" does not match", "status": 400})"));

  auto unauthorized =
      oauth_as::oauth_json_error(http::status::unauthorized, "invalid_client", "unknown client");
  EXPECT_EQ(unauthorized.result(), http::status::unauthorized);
}

TEST_F(WebPagesTest, AdministratorErrorPages) {
  auto forbidden = admin::forbidden();
  expect_html_page(forbidden, http::status::forbidden, "403");
  EXPECT_EQ(
      main_of(forbidden),
      "<h1>403</h1>\n<div class=\"card\">\n<p>Forbidden: administrator access is required.</p>\n</div>\n");
  EXPECT_TRUE(g_events.empty());

  auto internal = admin::internal_error("listing users", std::runtime_error("listing users failed: locked"));
  expect_html_page(internal, http::status::internal_server_error, "500");
  EXPECT_EQ(main_of(internal), "<h1>500</h1>\n<div class=\"card\">\n<p>Internal Server Error</p>\n</div>\n");
  EXPECT_EQ(internal.body().find("locked"), std::string::npos);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0]["level"], "ERROR");
  EXPECT_EQ(g_events[0]["fields"],
            Json::parse(R"({"message": "listing users", "error": "listing users failed: locked"})"));
}

// Each helper logs under its own module's target.
TEST_F(WebPagesTest, HelpersLogUnderTheirModulesTarget) {
  struct Case {
    const char* target;
    std::function<void()> call;
  };
  const std::runtime_error failure("boom");
  const std::vector<Case> cases = {
      {"velmora_mcp::web::oauth_as", [] { oauth_as::bad_request("x"); }},
      {"velmora_mcp::web::oauth_as", [&] { oauth_as::internal_error("x", failure); }},
      {"velmora_mcp::web::oauth_as", [] { oauth_as::oauth_json_error(http::status::bad_request, "a", "b"); }},
      {"velmora_mcp::web::admin", [&] { admin::internal_error("x", failure); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    g_events.clear();
    velmora::log::configure({*velmora::log::parse_filter(std::string("off,") + c.target + "=trace"),
                             velmora::log::Format::json, false});
    c.call();
    EXPECT_EQ(g_events.size(), 1u);
  }
}

}  // namespace
}  // namespace velmora_mcp::web
