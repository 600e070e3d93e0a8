// The Hub OAuth client against a fake Hub on 127.0.0.1: its settings, the
// authorization URL, the requests each operation sends, the tokens it
// stores encrypted, and the failures callers see.
#include "velmora_mcp/web/hub_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/counting_account.hpp"
#include "support/error_chain.hpp"
#include "support/fake_hub.hpp"
#include "support/scoped_env.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace {

using namespace velmora_mcp::web::oauth_hub;
namespace db = velmora_mcp::db;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using velmora::testing::chain_of;
using velmora::testing::FakeHub;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::ScopedEnv;

constexpr const char* kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kPublic = "https://mcp.example";

HubOAuthConfig config_for(std::string issuer, std::optional<std::string> secret = "hub-secret") {
  return HubOAuthConfig{std::move(issuer), "vel-mcp", std::move(secret),
                        kPublic,           "root",    {"0-0-0-0-0", "offline_access"}};
}

// The query of a URL as ordered (name, decoded value) pairs.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  std::size_t start = 0;
  while (true) {
    auto end = rest.find('&', start);
    auto piece = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto form = FakeHub::parse_form(piece);
    out.emplace_back(*form.begin());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(HubSettings, ReadsTheEnvironment) {
  ScopedEnv env;
  env.set("VELMORA_MCP_HUB_ISSUER", "https://hub.example/hub/")
      .set("VELMORA_MCP_HUB_CLIENT_ID", "cid")
      .set("VELMORA_MCP_PUBLIC_BASE_URL", "https://mcp.example/")
      .set("VELMORA_MCP_HUB_CLIENT_SECRET", "  ")
      .set("VELMORA_MCP_ADMIN_HUB_LOGIN", " root ")
      .set("VELMORA_MCP_HUB_SCOPE", " \t ");
  HubOAuthConfig config = HubOAuthConfig::from_env();
  EXPECT_EQ(config.issuer, "https://hub.example/hub/");
  EXPECT_EQ(config.client_secret, std::nullopt);
  EXPECT_EQ(config.admin_hub_login, " root ");
  EXPECT_THAT(config.scopes, ElementsAre("0-0-0-0-0", "offline_access"));

  env.set("VELMORA_MCP_HUB_SCOPE", "a\tb  c\n").set("VELMORA_MCP_HUB_CLIENT_SECRET", " s ");
  config = HubOAuthConfig::from_env();
  EXPECT_THAT(config.scopes, ElementsAre("a", "b", "c"));
  EXPECT_EQ(config.client_secret, " s ");
}

TEST(HubSettings, RequiredVariablesFailInOrder) {
  ScopedEnv env;
  env.unset("VELMORA_MCP_HUB_ISSUER").unset("VELMORA_MCP_HUB_CLIENT_ID").unset("VELMORA_MCP_PUBLIC_BASE_URL");
  const std::vector<std::string> names = {"VELMORA_MCP_HUB_ISSUER", "VELMORA_MCP_HUB_CLIENT_ID",
                                          "VELMORA_MCP_PUBLIC_BASE_URL"};
  for (const auto& name : names) {
    EXPECT_THAT(chain_of([] { HubOAuthConfig::from_env(); }),
                ElementsAre(name + " environment variable is required", "environment variable not found"));
    // Set, even empty, is enough; the issuer must also be a URL with a host.
    env.set(name, name == "VELMORA_MCP_HUB_ISSUER" ? "https://hub.example" : "");
  }
  EXPECT_EQ(HubClient::from_env().config().issuer, "https://hub.example");
  env.set("VELMORA_MCP_HUB_ISSUER", "");
  EXPECT_THAT(chain_of([] { HubOAuthConfig::from_env(); }),
              ElementsAre("VELMORA_MCP_HUB_ISSUER must be an http:// or https:// URL with a host, not ``"));
  env.set("VELMORA_MCP_HUB_ISSUER", "https://hub.example");
  env.set("VELMORA_MCP_HUB_CLIENT_ID", "\xff");
  EXPECT_THAT(chain_of([] { HubOAuthConfig::from_env(); }),
              ElementsAre("VELMORA_MCP_HUB_CLIENT_ID environment variable is required",
                          "environment variable was not valid unicode"));
}

TEST(HubSettings, UrlsHaveExactlyOneSlashBeforeTheirPath) {
  for (std::string issuer :
       {"https://hub.example/hub", "https://hub.example/hub/", "https://hub.example/hub//"}) {
    auto config = config_for(issuer);
    config.public_base_url =
        issuer == "https://hub.example/hub" ? "https://mcp.example" : "https://mcp.example/";
    EXPECT_EQ(config.auth_url(), "https://hub.example/hub/api/rest/oauth2/auth");
    EXPECT_EQ(config.token_url(), "https://hub.example/hub/api/rest/oauth2/token");
    EXPECT_EQ(config.userinfo_url(), "https://hub.example/hub/api/rest/users/me");
    EXPECT_EQ(config.callback_url(), "https://mcp.example/oauth/hub/callback");
  }
}

TEST(HubAuthorizeUrl, CarriesExactlyTheEightParametersWithAnS256ChallengeAndOfflineAccess) {
  HubClient client(config_for("https://hub.example/hub/"));
  auto request = client.authorize_url();
  EXPECT_EQ(request.url.rfind("https://hub.example/hub/api/rest/oauth2/auth?", 0), 0u) << request.url;
  EXPECT_EQ(request.pkce_verifier.size(), 43u);
  EXPECT_EQ(request.state.size(), 22u);
  EXPECT_THAT(
      query_pairs(request.url),
      ElementsAre(Pair("response_type", "code"), Pair("client_id", "vel-mcp"), Pair("state", request.state),
                  Pair("code_challenge", velmora_mcp::crypto::pkce_s256_challenge(request.pkce_verifier)),
                  Pair("code_challenge_method", "S256"),
                  Pair("redirect_uri", "https://mcp.example/oauth/hub/callback"),
                  Pair("scope", "0-0-0-0-0 offline_access"), Pair("access_type", "offline")));
  EXPECT_THAT(request.url, HasSubstr("&scope=0-0-0-0-0+offline_access"));
  EXPECT_NE(client.authorize_url().state, request.state);
}

TEST(HubAuthorizeUrl, BadUrlsSurfaceAtFirstUse) {
  EXPECT_THAT(chain_of([] { HubClient(config_for("")).authorize_url(); }).at(0), "invalid Hub auth URL");
  auto config = config_for("https://hub.example");
  config.public_base_url = "not a url";
  EXPECT_THAT(chain_of([&] { HubClient(config).oauth(); }).at(0), "invalid Hub redirect URL");
}

TEST(HubIdentity, LoginFallsBackToTheVerifiedEmailThenId) {
  struct Case {
    std::string body;
    HubIdentity expected;
  };
  const std::vector<Case> cases = {
      {R"({"id":"u1","login":"ann","name":"Ann","email":"a@x","extra":1})", {"u1", "ann", "a@x", "Ann"}},
      // Only Hub's profile vouches for an address: a top-level one is never verified.
      {R"({"id":"u1","login":null,"email":"a@x"})", {"u1", "u1", "a@x", std::nullopt}},
      {R"({"id":"u1"})", {"u1", "u1", std::nullopt, std::nullopt}},
      {R"({"id":"u1","login":"","email":"a@x"})", {"u1", "", "a@x", std::nullopt}},
      // Hub keeps the address in the profile; a top-level one wins.
      {R"({"id":"u1","login":"ann","profile":{"email":{"email":"p@x","verified":true}}})",
       {"u1", "ann", "p@x", std::nullopt, true}},
      {R"({"id":"u1","profile":{"email":{"email":"p@x","verified":true}}})",
       {"u1", "p@x", "p@x", std::nullopt, true}},
      {R"({"id":"u1","profile":{"email":{"email":"p@x"}}})", {"u1", "u1", "p@x", std::nullopt}},
      {R"({"id":"u1","profile":{"email":{"email":"p@x","verified":false}}})",
       {"u1", "u1", "p@x", std::nullopt}},
      {R"({"id":"u1","email":"a@x","profile":{"email":{"email":"p@x","verified":true}}})",
       {"u1", "u1", "a@x", std::nullopt}},
      {R"({"id":"u1","email":"p@x","profile":{"email":{"email":"p@x","verified":true}}})",
       {"u1", "p@x", "p@x", std::nullopt, true}},
      {R"({"id":"u1","email":null,"profile":{"email":{"email":"p@x"}}})", {"u1", "u1", "p@x", std::nullopt}},
      {R"({"id":"u1","login":"ann","banned":true})", {"u1", "ann", std::nullopt, std::nullopt, false, true}},
      {R"({"id":"u1","login":"ann","banned":false})", {"u1", "ann", std::nullopt, std::nullopt}},
      {R"({"id":"u1","profile":{"email":null}})", {"u1", "u1", std::nullopt, std::nullopt}},
      {R"({"id":"u1","profile":{"avatar":{}}})", {"u1", "u1", std::nullopt, std::nullopt}},
      {R"({"id":"u1","profile":null})", {"u1", "u1", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_identity(c.body), c.expected) << c.body;

  for (std::string bad : {R"({"login":"ann"})", R"({"id":5})", "{", R"({"id":"u","id":"v"})",
                          R"({"id":"u","profile":{"email":"p@x"}})", R"({"id":"u","banned":"yes"})"}) {
    EXPECT_EQ(chain_of([&] { parse_identity(bad); }).at(0), "parsing Hub identity JSON") << bad;
  }
}

TEST(HubIdentity, BootstrapAdminMatchesTheLoginExactly) {
  auto config = config_for("https://hub.example");
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"root", true}, {"Root", false}, {" root", false}, {std::nullopt, false}};
  for (const auto& [admin, expected] : cases) {
    config.admin_hub_login = admin;
    EXPECT_EQ(HubClient(config).is_bootstrap_admin(HubIdentity{"u1", "root", {}, {}}), expected)
        << admin.value_or("<unset>");
  }
}

TEST(HubTokens, ExpiryIsNowPlusExpiresInWhenItFits) {
  TokenResponse response{"a", "r", 3600, std::vector<std::string>{"x", "y"}};
  EXPECT_EQ(hub_tokens_from_response(response, 1000), (HubTokens{"a", "r", 4600, "x y"}));
  response.expires_in.reset();
  response.scopes.reset();
  EXPECT_EQ(hub_tokens_from_response(response, 1000), (HubTokens{"a", "r", std::nullopt, std::nullopt}));
  response.expires_in = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(hub_tokens_from_response(response, 1000).expires_at, std::nullopt);
}

struct WithHub : ::testing::Test {
  FakeHub hub;
  db::Pool pool = db::open("sqlite::memory:");
  velmora_mcp::crypto::Crypto crypto{velmora_mcp::crypto::decode_master_key(kKeyText)};
  std::int64_t user = db::upsert_user(pool, "u1", "ann@example.com", "Ann", false).id;

  void SetUp() override { hub.add_user("u1", FakeHub::hub_user("u1", "ann", "Ann", "ann@example.com")); }

  HubClient client(std::optional<std::string> secret = "hub-secret") {
    return HubClient(config_for(hub.issuer() + "/", std::move(secret)));
  }
  std::string code_for(const AuthorizationRequest& request) {
    return hub.grant_code("u1", "https://mcp.example/oauth/hub/callback",
                          velmora_mcp::crypto::pkce_s256_challenge(request.pkce_verifier));
  }
  std::vector<HttpRequest> token_requests() { return hub.server().requests("POST", FakeHub::kTokenPath); }
  std::string stored_access() { return crypto.decrypt(db::get_hub_token(pool, user)->access_token_enc); }
  std::string stored_refresh() { return crypto.decrypt(*db::get_hub_token(pool, user)->refresh_token_enc); }
};

TEST_F(WithHub, ExchangesACodeWithBasicClientAuthentication) {
  auto hub_client = client();
  auto request = hub_client.authorize_url();
  auto before = db::now_unix();
  HubTokens tokens = hub_client.exchange_code(code_for(request), request.pkce_verifier);

  ASSERT_EQ(token_requests().size(), 1u);
  auto sent = token_requests().at(0);
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.header("Authorization"), "Basic dmVsLW1jcDpodWItc2VjcmV0");
  EXPECT_THAT(FakeHub::parse_form(sent.body),
              ElementsAre(Pair("code", "code-1"), Pair("code_verifier", request.pkce_verifier),
                          Pair("grant_type", "authorization_code"),
                          Pair("redirect_uri", "https://mcp.example/oauth/hub/callback")));
  EXPECT_EQ(hub.user_of_access_token(tokens.access_token), "u1");
  EXPECT_TRUE(tokens.refresh_token);
  ASSERT_TRUE(tokens.expires_at);
  EXPECT_GE(*tokens.expires_at, before + 3600);
  EXPECT_LE(*tokens.expires_at, db::now_unix() + 3600);
  EXPECT_EQ(tokens.scope, "0-0-0-0-0 offline_access");
}

TEST_F(WithHub, WithoutASecretTheFormCarriesTheClientId) {
  FakeHub public_hub("vel-mcp", std::nullopt);
  HubClient hub_client(config_for(public_hub.issuer(), std::nullopt));
  auto request = hub_client.authorize_url();
  std::string code = public_hub.grant_code("u1", "https://mcp.example/oauth/hub/callback",
                                           velmora_mcp::crypto::pkce_s256_challenge(request.pkce_verifier));
  hub_client.exchange_code(code, request.pkce_verifier);
  auto sent = public_hub.server().requests("POST", FakeHub::kTokenPath).at(0);
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(FakeHub::parse_form(sent.body).at("client_id"), "vel-mcp");
}

TEST_F(WithHub, ExchangeFailuresNameTheirKind) {
  auto hub_client = client();
  auto request = hub_client.authorize_url();
  auto exchange = [&](const std::string& code) {
    return chain_of([&] { hub_client.exchange_code(code, request.pkce_verifier); });
  };

  EXPECT_THAT(
      exchange("unknown"),
      ElementsAre("Hub authorization-code exchange failed: Server returned error response: invalid_grant: "
                  "unknown or used code"));
  std::string code = code_for(request);
  EXPECT_THAT(chain_of([&] { hub_client.exchange_code(code, "wrong-verifier"); }).at(0),
              HasSubstr("PKCE verification failed"));

  hub.server().script("POST", FakeHub::kTokenPath, {HttpResponse::json(200, {{"token_type", "Bearer"}})});
  auto parse = exchange(code);
  EXPECT_EQ(parse.at(0), "Hub authorization-code exchange failed: Failed to parse server response");
  EXPECT_EQ(parse.size(), 2u);

  // Nested deeper than any answer needs: refused as it is read.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  hub.server().script(
      "POST", FakeHub::kTokenPath,
      {HttpResponse::bytes(200, R"({"access_token":"a","x":)" + deep + "}", "application/json")});
  EXPECT_THAT(exchange(code),
              ElementsAre("Hub authorization-code exchange failed: Failed to parse server response",
                          "recursion limit exceeded at line 1 column 536"));
  hub.server().script(
      "POST", FakeHub::kTokenPath,
      {HttpResponse::bytes(400, R"({"error":"invalid_grant","x":)" + deep + "}", "application/json")});
  EXPECT_THAT(exchange(code),
              ElementsAre("Hub authorization-code exchange failed: Failed to parse server response",
                          "HTTP 400 Bad Request without an OAuth error answer"));

  hub.server().script("POST", FakeHub::kTokenPath, {HttpResponse::html(502, "<h1>Bad gateway</h1>")});
  EXPECT_THAT(exchange(code),
              ElementsAre("Hub authorization-code exchange failed: Failed to parse server response",
                          "HTTP 502 Bad Gateway without an OAuth error answer"));

  hub.server().script("POST", FakeHub::kTokenPath, {HttpResponse::dropped()});
  EXPECT_EQ(exchange(code).at(0), "Hub authorization-code exchange failed: Request failed");

  // Hub's answers are read without refusal: one past their bound stops there.
  hub.server().script("POST", FakeHub::kTokenPath,
                      {HttpResponse::json(200, {{"access_token", std::string(70000, 'a')}})});
  auto past = exchange(code);
  EXPECT_EQ(past.at(0), "Hub authorization-code exchange failed: Request failed");
  EXPECT_THAT(past.at(1), HasSubstr("the answer exceeds the 65536-byte limit"));

  // The code is still good after all of that.
  EXPECT_NO_THROW(hub_client.exchange_code(code, request.pkce_verifier));
}

TEST_F(WithHub, FetchesTheIdentityWithTheBearerToken) {
  auto hub_client = client();
  auto request = hub_client.authorize_url();
  HubTokens tokens = hub_client.exchange_code(code_for(request), request.pkce_verifier);
  // Hub answers the address inside the profile only.
  EXPECT_EQ(hub_client.fetch_identity(tokens.access_token),
            (HubIdentity{"u1", "ann", "ann@example.com", "Ann", true}));

  auto sent = hub.server().requests("GET", FakeHub::kUserPath).at(0);
  EXPECT_EQ(sent.query_param("fields"), "id,login,name,email,banned,profile(email(email,verified))");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + tokens.access_token);
  EXPECT_EQ(sent.header("Accept"), "application/json");
}

TEST_F(WithHub, IdentityFailures) {
  auto hub_client = client();
  EXPECT_THAT(
      chain_of([&] { hub_client.fetch_identity("bogus"); }),
      ElementsAre(
          R"(Hub identity request failed (401 Unauthorized): {"error":"invalid_token","error_description":"Token is invalid"})"));

  hub.server().script("GET", FakeHub::kUserPath, {HttpResponse::json(200, {{"id", "u1"}}).truncated(4)});
  EXPECT_EQ(chain_of([&] { hub_client.fetch_identity("bogus"); }).at(0),
            "reading Hub identity response body");

  hub.server().script("GET", FakeHub::kUserPath, {HttpResponse::text(200, "[]")});
  EXPECT_EQ(chain_of([&] { hub_client.fetch_identity("bogus"); }).at(0), "parsing Hub identity JSON");

  EXPECT_EQ(chain_of([&] { client().fetch_identity("tok\r\nX-Evil: 1"); }).at(0), "requesting Hub identity");
  EXPECT_EQ(chain_of([] { HubClient(config_for("")).fetch_identity("t"); }).at(0), "requesting Hub identity");
  EXPECT_EQ(chain_of([] { HubClient(config_for("file:///etc")).fetch_identity("t"); }).at(0),
            "requesting Hub identity");
}

TEST_F(WithHub, StoresTokensEncryptedAndRefreshesThem) {
  store_hub_tokens(pool, crypto, user, HubTokens{"old-access", hub.issue_refresh_token("u1"), 10, "s"});
  auto row = db::get_hub_token(pool, user);
  ASSERT_TRUE(row);
  EXPECT_EQ(std::string(row->access_token_enc.begin(), row->access_token_enc.end()).find("old-access"),
            std::string::npos);
  EXPECT_EQ(stored_access(), "old-access");
  const std::string first_refresh = stored_refresh();

  HubTokens refreshed = client().refresh_hub_token(pool, crypto, user);
  auto form = FakeHub::parse_form(token_requests().at(0).body);
  EXPECT_THAT(form, ElementsAre(Pair("grant_type", "refresh_token"), Pair("refresh_token", first_refresh)));
  EXPECT_EQ(stored_access(), refreshed.access_token);
  EXPECT_EQ(hub.user_of_access_token(refreshed.access_token), "u1");
  EXPECT_NE(stored_refresh(), first_refresh);
  EXPECT_EQ(stored_refresh(), refreshed.refresh_token);
  EXPECT_EQ(db::get_hub_token(pool, user)->expires_at, refreshed.expires_at);

  // Hub may answer without a new refresh token or expiry: the old refresh
  // token is stored again, and no expiry.
  hub.set_token_policy({std::nullopt, false, std::nullopt});
  const std::string second_refresh = stored_refresh();
  HubTokens again = client().refresh_hub_token(pool, crypto, user);
  EXPECT_EQ(again.refresh_token, second_refresh);
  EXPECT_EQ(stored_refresh(), second_refresh);
  EXPECT_EQ(db::get_hub_token(pool, user)->expires_at, std::nullopt);
  EXPECT_EQ(db::get_hub_token(pool, user)->scope, std::nullopt);
}

// A tool call refreshes its user's Hub token before it reaches the tracker:
// the refresh, a POST to Hub, is a request sent for the call (it then waits
// for room rather than failing) but no change of what the call is about, so
// a call that then finds no room is not said to have been carried out.
TEST_F(WithHub, ARefreshInsideAToolCallIsSentButChangesNothingOfTheCall) {
  store_hub_tokens(pool, crypto, user, HubTokens{"old-access", hub.issue_refresh_token("u1"), 10, "s"});
  velmora::testing::CountingAccount account;
  {
    const velmora::memory::WorkingFor working(&account);
    client().refresh_hub_token(pool, crypto, user);
  }
  EXPECT_EQ(token_requests().size(), 1U);
  EXPECT_EQ(account.sends(), 1);
  EXPECT_EQ(account.commits(), 0);
}

// Hub may rotate the refresh token as it answers: once it has, the old one
// is dead, so none of Hub's answers is refused memory as it is read (a
// refusal would drop the new token and cost the user the grant). The drill
// refuses the first allocation of each that could be refused.
TEST_F(WithHub, HubsAnswersAreReadWhereMemoryIsNeverRefused) {
  store_hub_tokens(pool, crypto, user, HubTokens{"old-access", hub.issue_refresh_token("u1"), 10, "s"});
  auto hub_client = client();
  const auto request = hub_client.authorize_url();
  const std::string code = code_for(request);
  HubTokens refreshed;
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"refresh", [&] { refreshed = hub_client.refresh_hub_token(pool, crypto, user); }},
      {"code exchange", [&] { hub_client.exchange_code(code, request.pkce_verifier); }},
      {"identity", [&] { hub_client.fetch_identity(refreshed.access_token); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    velmora::testing::CountingAccount account;
    const velmora::memory::Drill drill({1});
    {
      const velmora::memory::WorkingFor working(&account);
      EXPECT_NO_THROW(operation());
    }
    EXPECT_EQ(drill.refusals(), 0U);
  }
  EXPECT_EQ(stored_refresh(), refreshed.refresh_token);
}

TEST_F(WithHub, RefreshFailuresStoreNothing) {
  EXPECT_THAT(chain_of([&] { client().refresh_hub_token(pool, crypto, user); }),
              ElementsAre("no stored Hub token for user"));

  store_hub_tokens(pool, crypto, user, HubTokens{"a", std::nullopt, 10, std::nullopt});
  EXPECT_THAT(chain_of([&] { client().refresh_hub_token(pool, crypto, user); }),
              ElementsAre("stored Hub token has no refresh token to refresh with"));

  db::upsert_hub_token(pool, user, crypto.encrypt("a"), crypto.encrypt("\xff\xfe"), 10, std::nullopt);
  EXPECT_THAT(chain_of([&] { client().refresh_hub_token(pool, crypto, user); }),
              ElementsAre("stored refresh token is not valid UTF-8"));

  store_hub_tokens(pool, crypto, user, HubTokens{"a", "revoked-at-hub", 10, std::nullopt});
  auto before = db::get_hub_token(pool, user);
  EXPECT_THAT(
      chain_of([&] { client().refresh_hub_token(pool, crypto, user); }),
      ElementsAre("Hub token refresh failed: Server returned error response: invalid_grant: unknown refresh "
                  "token"));
  EXPECT_EQ(db::get_hub_token(pool, user), before);
}

TEST_F(WithHub, AHubThatDoesNotAnswerInTimeFailsTheRequest) {
  hub.server().script("POST", FakeHub::kTokenPath,
                      {HttpResponse::json(200, {{"access_token", "late"}}).after(std::chrono::seconds(20))});
  velmora_mcp::web::HttpSender sender({std::chrono::seconds(10), std::chrono::milliseconds(200)});
  velmora_mcp::web::OutgoingRequest request{"POST", hub.issuer() + FakeHub::kTokenPath, {}, "grant_type=x"};
  try {
    sender.send(request);
    ADD_FAILURE() << "no failure";
  } catch (const velmora_mcp::web::SendError& e) {
    EXPECT_THAT(e.what(), HasSubstr("timed out"));
    EXPECT_FALSE(e.answered());
  }
}

}  // namespace
