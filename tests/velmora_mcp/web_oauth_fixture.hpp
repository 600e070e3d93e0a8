#pragma once
// The OAuth handlers of the HTTP service called in process over the shared
// test state (store, fake Hub, clock at 1000): requests, cookies, and the
// steps of a sign-in.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_hub.hpp"
#include "support/http_client.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/web/form.hpp"
#include "velmora_mcp/web/http_sender.hpp"
#include "velmora_mcp/web/oauth_as/authorize.hpp"
#include "velmora_mcp/web/oauth_as/metadata.hpp"
#include "velmora_mcp/web/oauth_as/token.hpp"
#include "velmora_mcp/web/oauth_hub/login.hpp"
#include "velmora_mcp/web/session.hpp"
#include "web_state_fixture.hpp"

namespace velmora_mcp::web::testing {

namespace http = boost::beast::http;

inline constexpr const char* kRedirect = "http://127.0.0.1:33418/callback";
inline constexpr const char* kVerifier = "verifier-verifier-verifier-verifier-verifier-0001";

inline HttpRequest request(http::verb method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& body = "") {
  HttpRequest r{method, target, 11};
  for (const auto& [name, value] : headers) r.insert(name, value);
  r.body() = body;
  r.prepare_payload();
  return r;
}

inline std::string header(const HttpResponse& res, http::field field) {
  auto it = res.find(field);
  return it == res.end() ? std::string() : std::string(it->value());
}
inline std::string header(const HttpResponse& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? std::string() : std::string(it->value());
}

// The value the answer sets the session cookie to ("" when it sets none).
inline std::string set_cookie_token(const HttpResponse& res) {
  const std::string cookie = header(res, http::field::set_cookie);
  const std::string prefix = "vel_mcp_session=";
  if (cookie.rfind(prefix, 0) != 0) return "";
  return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

// The query parameters of a URL, decoded.
inline std::map<std::string, std::string> query_of(const std::string& url) {
  const auto mark = url.find('?');
  if (mark == std::string::npos) return {};
  return velmora::testing::FakeHub::parse_form(url.substr(mark + 1));
}

struct OAuthTest : ::testing::Test {
  velmora::testing::WebState web;
  const AppState& state() { return *web.state; }

  // Ann is allowlisted and has signed in through Hub before (a Hub token).
  OAuthTest() {
    db::add_allowlist_entry(web.state->db, "ann", std::nullopt);
    oauth_hub::store_hub_tokens(web.state->db, web.state->crypto, web.user,
                                {"hub-access-of-ann", std::nullopt, std::nullopt, std::nullopt});
  }

  // A registered client's id.
  std::string registered(const std::vector<std::string>& uris = {kRedirect},
                         const std::optional<std::string>& name = "Claude") {
    nlohmann::ordered_json body = {{"redirect_uris", uris}};
    if (name) body["client_name"] = *name;
    auto res = oauth_as::register_client(
        state(), request(http::verb::post, "/register", {{"Content-Type", "application/json"}}, body.dump()));
    EXPECT_EQ(res.result(), http::status::created) << res.body();
    return nlohmann::json::parse(res.body())["client_id"].get<std::string>();
  }

  // A signed-in session cookie for `user_id`, sealed now.
  std::string signed_in(std::int64_t user_id) {
    session::BrowserSession s{"hub-state", "hub-verifier", std::nullopt, user_id, std::nullopt, std::nullopt};
    return s.seal(state().session_signer, state().now());
  }

  // The query of an authorization request of `client_id` (already encoded).
  static std::string authorize_query(const std::string& client_id, const std::string& extra = "&state=xyz") {
    return "response_type=code&client_id=" + client_id + "&redirect_uri=" + form_encode(kRedirect) +
           "&code_challenge=" + crypto::pkce_s256_challenge(kVerifier) + "&code_challenge_method=S256" +
           extra;
  }

  HttpResponse get(const std::string& target, const std::optional<std::string>& cookie = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (cookie) headers.emplace_back("Cookie", "vel_mcp_session=" + *cookie);
    const auto path = target.substr(0, target.find('?'));
    auto r = request(http::verb::get, target, headers);
    if (path == "/authorize") return oauth_as::authorize(state(), r);
    if (path == "/oauth/hub/callback") return oauth_as::hub_callback(state(), r);
    if (path == "/login/start") return admin::login_start(state(), r);
    ADD_FAILURE() << "no GET handler for " << path;
    return HttpResponse{};
  }

  HttpResponse post_consent(const std::string& body, const std::optional<std::string>& cookie,
                            const std::optional<std::string>& origin = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/x-www-form-urlencoded"}};
    if (cookie) headers.emplace_back("Cookie", "vel_mcp_session=" + *cookie);
    if (origin) headers.emplace_back("Origin", *origin);
    return oauth_as::authorize_consent(state(), request(http::verb::post, "/authorize", headers, body));
  }

  HttpResponse post_token(const std::string& body) {
    return oauth_as::token(state(), request(http::verb::post, "/token",
                                            {{"Content-Type", "application/x-www-form-urlencoded"}}, body));
  }

  // The consent form's anti-forgery token on a consent page.
  static std::string consent_token_of(const HttpResponse& page) {
    const std::string marker = "name=\"csrf_token\" value=\"";
    const auto at = page.body().find(marker);
    if (at == std::string::npos) return "";
    const auto start = at + marker.size();
    return page.body().substr(start, page.body().find('"', start) - start);
  }

  // Hub's side of a sign-in: follows the 302 to the fake Hub, which signs
  // `hub_user` in and sends the browser back; returns the callback target.
  std::string through_hub(const HttpResponse& to_hub, const std::string& hub_user = "u1") {
    web.hub.sign_in_as(hub_user);
    auto answer = velmora::testing::http_send({"GET", header(to_hub, http::field::location)});
    EXPECT_EQ(answer.status, 302) << answer.body;
    const std::string location = answer.header("Location").value_or("");
    const std::string base = "https://mcp.example";
    EXPECT_EQ(location.rfind(base + "/oauth/hub/callback?", 0), 0u) << location;
    return location.substr(base.size());
  }

  // A code for the consented request `query` of a signed-in browser.
  std::string code_for(const std::string& query, const std::string& cookie) {
    auto page = get("/authorize?" + query, cookie);
    EXPECT_EQ(page.result(), http::status::ok) << page.body();
    auto granted = post_consent(query + "&consent=granted&csrf_token=" + consent_token_of(page), cookie);
    EXPECT_EQ(granted.result(), http::status::found) << granted.body();
    return query_of(header(granted, http::field::location))["code"];
  }
};

}  // namespace velmora_mcp::web::testing
