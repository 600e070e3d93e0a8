/*
 * Drives the OAuth authorization-code flow with a PKCE challenge against the service, one HTTP
 * request at a time through http_send. register_client stores the client id that authorize,
 * exchange and refresh then send. authorize follows the browser's redirects through browse, which
 * keeps the service's session cookie in cookie_, then posts the consent form and takes the code
 * from the final redirect. sign_in chains registration, authorize and exchange, and call_tool
 * opens an MCP session with a bearer token for one tool call. Failures are recorded with gtest
 * checks and give empty values rather than stopping the test.
 */
#include "support/mcp_oauth_client.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

// "" when the answer has no Location header, so a redirect without one makes the next URL empty.
std::string location_of(const ClientResponse& response) {
  return response.header("Location").value_or("");
}

// The value of one query parameter of a URL, decoded.
std::optional<std::string> query_param(const std::string& url, const std::string& name) {
  // nullopt when there is no '?' or no parameter of that name; the first match wins. Example: for
  // "cb?state=s&code=abc" and "code", the piece "state=s" does not match and "code=abc" gives
  // "abc".
  const auto mark = url.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // With no '&' left, rest becomes empty and the loop ends after this piece.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = piece.find('=');
    if (piece.substr(0, eq) == name) {
      // A name with no '=' after it counts as present with an empty value.
      return eq == std::string_view::npos ? "" : velmora::text::percent_decode(piece.substr(eq + 1), true);
    }
  }
  return std::nullopt;
}

// The anti-forgery token of the consent form on a page.
std::string consent_token_of(const std::string& page) {
  // Relies on the exact attribute order name-then-value; "" when the page has no such input.
  const std::string marker = "name=\"csrf_token\" value=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  // Without a closing quote, find gives npos and substr takes the rest of the page.
  return page.substr(start, page.find('"', start) - start);
}

}  // namespace

// A fixed verifier makes the challenge the same in every run.
McpOAuthClient::McpOAuthClient(std::string origin, std::string redirect_uri)
    : origin_(std::move(origin)),
      redirect_uri_(std::move(redirect_uri)),
      verifier_("e2e-verifier-e2e-verifier-e2e-verifier-e2e-verifier") {}

// A public client with no secret ("none") and the one redirect URI; any status but 201 records a
// failure and leaves client_id_ as it was.
std::string McpOAuthClient::register_client() {
  const Json body = {{"redirect_uris", {redirect_uri_}},
                     {"client_name", "e2e client"},
                     {"token_endpoint_auth_method", "none"}};
  auto answer = http_send({"POST", origin_ + "/register", {"Content-Type: application/json"}, body.dump()});
  EXPECT_EQ(answer.status, 201) << answer.body;
  if (answer.status != 201) return "";
  client_id_ = Json::parse(answer.body)["client_id"].get<std::string>();
  return client_id_;
}

ClientResponse McpOAuthClient::send_with_cookie(ClientRequest request) {
  // Only the service gets the cookie; Hub has its own.
  if (cookie_ && request.url.rfind(origin_, 0) == 0) request.headers.push_back("Cookie: " + *cookie_);
  auto answer = http_send(request);
  if (request.url.rfind(origin_, 0) == 0) {
    // A new Set-Cookie replaces the stored cookie, keeping only the name=value part before the
    // first ';'.
    if (auto set = answer.header("Set-Cookie")) cookie_ = set->substr(0, set->find(';'));
  }
  return answer;
}

ClientResponse McpOAuthClient::browse(const std::string& url) {
  return send_with_cookie({"GET", url});
}

McpOAuthClient::Road McpOAuthClient::authorize() {
  // The S256 challenge is base64url of SHA-256 of the verifier; exchange must send the same
  // verifier.
  const std::string challenge = velmora::base64::encode_url(velmora::hash::sha256(verifier_));
  const std::string query = "response_type=code&client_id=" + velmora::text::percent_encode(client_id_) +
                            "&redirect_uri=" + velmora::text::percent_encode(redirect_uri_) +
                            "&code_challenge=" + challenge +
                            "&code_challenge_method=S256&state=e2e-state&scope=offline_access";
  Road road;
  std::string url = origin_ + "/authorize?" + query;
  // At most 10 requests; past that the loop falls through to the failure below.
  for (int hops = 0; hops < 10; ++hops) {
    // Recorded before the request, so callback_url is set even when that request fails.
    if (url.rfind(origin_ + "/oauth/hub/callback?", 0) == 0) road.callback_url = url;
    auto answer = browse(url);
    road.steps.push_back({url, answer});
    if (answer.status == 302 || answer.status == 303) {
      url = location_of(answer);
      // A Location starting with '/' is resolved against origin_; absolute ones are used as they
      // are.
      if (url.rfind("/", 0) == 0) url = origin_ + url;
      continue;
    }
    // Any non-redirect, non-200 answer, or a 200 from a page other than /authorize, ends the road
    // without a code; a 200 at /authorize is taken as the consent page.
    if (answer.status != 200 || url.rfind(origin_ + "/authorize?", 0) != 0) return road;
    // The consent page: the person grants.
    std::string form = query + "&consent=granted&csrf_token=" + consent_token_of(answer.body);
    auto granted =
        send_with_cookie({"POST",
                          origin_ + "/authorize",
                          {"Content-Type: application/x-www-form-urlencoded", "Origin: " + origin_},
                          form});
    road.steps.push_back({origin_ + "/authorize", granted});
    // A code is taken only from a 302 whose Location starts with redirect_uri_.
    if (granted.status == 302 && location_of(granted).rfind(redirect_uri_, 0) == 0) {
      road.code = query_param(location_of(granted), "code");
    }
    return road;
  }
  ADD_FAILURE() << "too many redirects on the way to consent";
  return road;
}

ClientResponse McpOAuthClient::exchange(const std::string& code) {
  // Sent without the browser's cookie, as the client itself would; the code is single-use on the
  // service's side only if the service makes it so.
  return http_send({"POST",
                    origin_ + "/token",
                    {"Content-Type: application/x-www-form-urlencoded"},
                    "grant_type=authorization_code&code=" + velmora::text::percent_encode(code) +
                        "&client_id=" + velmora::text::percent_encode(client_id_) + "&code_verifier=" +
                        verifier_ + "&redirect_uri=" + velmora::text::percent_encode(redirect_uri_)});
}

ClientResponse McpOAuthClient::refresh(const std::string& refresh_token,
                                       const std::optional<std::string>& client_id) {
  // client_id defaults to client_id_, so a test can refresh a token as another registered client.
  return http_send({"POST",
                    origin_ + "/token",
                    {"Content-Type: application/x-www-form-urlencoded"},
                    "grant_type=refresh_token&refresh_token=" + velmora::text::percent_encode(refresh_token) +
                        "&client_id=" + velmora::text::percent_encode(client_id.value_or(client_id_))});
}

McpOAuthClient::Tokens McpOAuthClient::tokens_of(const ClientResponse& token_answer) {
  // Any non-200 gives empty tokens; missing fields become "".
  if (token_answer.status != 200) return {};
  const Json body = Json::parse(token_answer.body);
  return {body.value("access_token", ""), body.value("refresh_token", "")};
}

McpOAuthClient::Tokens McpOAuthClient::sign_in() {
  // Registers only when no client id is held yet; a failed registration ends here with empty
  // tokens.
  if (client_id_.empty() && register_client().empty()) return {};
  const Road road = authorize();
  if (!road.code) {
    // The trail lists each step as "status url", followed in the failure by the last step's body.
    std::string trail;
    for (const auto& step : road.steps) {
      trail += std::to_string(step.response.status) + " " + step.url + "\n";
    }
    ADD_FAILURE() << "no code; the road was:\n"
                  << trail << (road.steps.empty() ? "" : road.steps.back().response.body);
    return {};
  }
  auto answer = exchange(*road.code);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return tokens_of(answer);
}

McpOAuthClient::McpAnswer McpOAuthClient::call_tool(const std::string& bearer, const std::string& name,
                                                    const nlohmann::ordered_json& arguments) const {
  // Every post carries the bearer; the session header is added only when one is known.
  auto post = [&](const Json& message, const std::optional<std::string>& session) {
    ClientRequest r{"POST", origin_ + "/mcp"};
    r.headers = {"Content-Type: application/json", "Accept: application/json, text/event-stream",
                 "Authorization: Bearer " + bearer};
    if (session) r.headers.push_back("Mcp-Session-Id: " + *session);
    r.body = message.dump();
    return http_send(r);
  };
  auto refused = [](const ClientResponse& r) {
    return McpAnswer{r.status, Json(), r.header("WWW-Authenticate")};
  };
  auto init = post(Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
      "protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"),
                   std::nullopt);
  if (init.status != 200) return refused(init);
  // The session id may be absent; later posts then go without it.
  const auto session = init.header("Mcp-Session-Id");
  auto done = post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session);
  // The initialized notification must be accepted with 202.
  if (done.status != 202) return refused(done);
  auto called = post(Json{{"jsonrpc", "2.0"},
                          {"id", 2},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}},
                     session);
  if (called.status != 200) return refused(called);
  // The tool call's answer is the first event with a non-empty data field, parsed as JSON.
  for (const auto& event : parse_sse(called.body)) {
    for (const auto& [k, v] : event) {
      if (k == "data" && !v.empty()) return {200, Json::parse(v), std::nullopt};
    }
  }
  ADD_FAILURE() << "no answer in: " << called.body;
  return {called.status, Json(), std::nullopt};
}

}  // namespace velmora::testing
