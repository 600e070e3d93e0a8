// The OAuth authorization server of the HTTP service, handler by handler:
// discovery, registration, the authorization request with Hub sign-in and
// consent, and the refusals of each, with the tricks a real attack uses.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/memory_account.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "support/counting_account.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "web_oauth_fixture.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web::testing {
namespace {

using Json = nlohmann::ordered_json;

// Counts rows through a connection of its own to the service's database file. Callers pass only
// fixed table names.
std::int64_t count_rows(const velmora::testing::WebState& web, const std::string& table) {
  SQLite::Database db(web.database_path());
  return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
}

// The service's metadata is built from the public base URL, including its /base path. The body is
// compared byte for byte, so key order is checked as well.
TEST_F(OAuthTest, MetadataComesFromThePublicBaseUrlWithKeysInOrder) {
  auto as = oauth_as::authorization_server_metadata(state());
  EXPECT_EQ(as.result(), http::status::ok);
  EXPECT_EQ(header(as, http::field::content_type), "application/json");
  // Only "none": the token endpoint authenticates no client and reads no secret.
  EXPECT_EQ(
      as.body(),
      R"({"issuer":"https://mcp.example/base","authorization_endpoint":"https://mcp.example/base/authorize",)"
      R"("token_endpoint":"https://mcp.example/base/token","registration_endpoint":"https://mcp.example/base/register",)"
      R"("response_types_supported":["code"],"grant_types_supported":["authorization_code","refresh_token"],)"
      R"("code_challenge_methods_supported":["S256"],"token_endpoint_auth_methods_supported":["none"],)"
      R"("scopes_supported":["offline_access"]})");
  // The protected resource names the same base URL as the resource and as its one authorization
  // server.
  auto pr = oauth_as::protected_resource_metadata(state());
  EXPECT_EQ(pr.body(),
            R"({"resource":"https://mcp.example/base","authorization_servers":["https://mcp.example/base"],)"
            R"("bearer_methods_supported":["header"],"scopes_supported":["offline_access"]})");
}

// Each case posts one body under one content type and checks the status and the answer. The row
// count at the end shows that refused cases stored nothing.
TEST_F(OAuthTest, RegistrationRules) {
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string answer;  // whole body, or its start for the reader's texts
  };
  const std::string not_allowed =
      R"x({"error":"invalid_redirect_uri","error_description":"redirect_uri is not an allowed callback (Claude callback or loopback)"})x";
  const std::string none_given =
      R"({"error":"invalid_redirect_uri","error_description":"at least one redirect_uri is required"})";
  // 17 bytes of prefix plus 2048 makes a URI over the 2048-byte cap on a redirect URI as sent.
  const std::string long_uri = "http://127.0.0.1/" + std::string(2048, 'a');
  // Padded with 'a', which encodes as itself, so that its percent-encoded size is exactly
  // kMaxRedirectUriEncoded. Adding one more 'a' makes it a byte too long.
  const std::string at_sign_in_bound =
      "http://127.0.0.1/" +
      std::string(oauth_as::kMaxRedirectUriEncoded - velmora::text::percent_encoded_size("http://127.0.0.1/"),
                  'a');
  const std::string past_sign_in_bound =
      R"({"error":"invalid_redirect_uri","error_description":"redirect_uri is longer than 768 bytes once URL-encoded, more than a sign-in can carry"})";
  // One more than the 16 redirect URIs a registration may hold, on distinct ports.
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back("http://127.0.0.1:" + std::to_string(4000 + i) + "/cb");
  const std::vector<Case> cases = {
      {"application/json", R"({"redirect_uris":["http://127.0.0.1:53682/any/path"]})", 201, ""},
      {"application/json; charset=utf-8", R"({"redirect_uris":["http://LOCALHOST:1/cb"],"client_name":"x"})",
       201, ""},
      {"application/merge-patch+json", R"({"redirect_uris":["http://127.1/cb","http://[::1]:9/"]})", 201, ""},
      {"application/json", R"({"redirect_uris":["https://claude.ai/api/mcp/auth_callback"]})", 201, ""},
      {"application/json", R"([["http://127.0.0.1/cb"], "array form"])", 201, ""},
      {"application/json", "{}", 400, none_given},
      {"application/json", R"({"redirect_uris":[]})", 400, none_given},
      {"application/json", R"({"redirect_uris":["https://127.0.0.1/cb"]})", 400, not_allowed},
      {"application/json", R"({"redirect_uris":["http://0.0.0.0/cb"]})", 400, not_allowed},
      {"application/json", R"({"redirect_uris":["http://localhost./cb"]})", 400, not_allowed},
      {"application/json", R"({"redirect_uris":["https://claude.ai/api/mcp/auth_callback/"]})", 400,
       not_allowed},
      {"application/json", R"({"redirect_uris":["https://claude.ai/api/mcp/auth_callback?x=1"]})", 400,
       not_allowed},
      {"application/json", R"({"redirect_uris":["http://127.0.0.1/ok","http://evil.example/cb"]})", 400,
       not_allowed},
      {"application/json", Json{{"redirect_uris", seventeen}}.dump(), 400,
       R"({"error":"invalid_redirect_uri","error_description":"at most 16 redirect_uris may be registered"})"},
      {"application/json", Json{{"redirect_uris", {long_uri}}}.dump(), 400,
       R"({"error":"invalid_redirect_uri","error_description":"a redirect_uri may be at most 2048 bytes long"})"},
      // What a sign-in can carry (/authorize's bound once URL-encoded), and
      // a byte more, in plain characters and in ones that encode as three.
      {"application/json", Json{{"redirect_uris", {kRedirect, at_sign_in_bound}}}.dump(), 201, ""},
      {"application/json", Json{{"redirect_uris", {kRedirect, at_sign_in_bound + "a"}}}.dump(), 400,
       past_sign_in_bound},
      {"application/json",
       Json{{"redirect_uris", {"http://127.0.0.1/" + std::string(247, ';') + "aa"}}}.dump(), 201, ""},
      {"application/json", Json{{"redirect_uris", {"http://127.0.0.1/" + std::string(248, ';')}}}.dump(), 400,
       past_sign_in_bound},
      {"text/plain", R"({"redirect_uris":["http://127.0.0.1/cb"]})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"", R"({"redirect_uris":["http://127.0.0.1/cb"]})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", "{not json", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"redirect_uris":null})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"redirect_uris":"http://127.0.0.1/cb"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json",
       R"({"redirect_uris":["http://127.0.0.1/a"],"redirect_uris":["http://127.0.0.1/b"]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `redirect_uris`"},
  };
  // Counts the accepted cases, to compare with the table's rows at the end.
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    auto res = oauth_as::register_client(state(), request(http::verb::post, "/register", headers, c.body));
    EXPECT_EQ(static_cast<unsigned>(res.result()), c.status) << res.body();
    if (c.status == 201) {
      ++stored;
      continue;
    }
    EXPECT_EQ(res.body().substr(0, c.answer.size()), c.answer);
    // The refusals in plain text carry nosniff: 415, 422, and a 400 whose body is not JSON, such
    // as the parse failure. JSON answers are not checked for it here.
    if (c.status == 415 || c.status == 422 || (c.status == 400 && c.answer[0] != '{')) {
      EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    }
  }
  // A refused registration stores nothing.
  EXPECT_EQ(count_rows(web, "oauth_clients"), stored);
}

// A registration is read straight into its record, where it may be
// refused; never built first as a tree, which takes 16 bytes for each small
// value wherever it is built: a body of half a million of them takes less
// than its own size.
TEST_F(OAuthTest, ARegistrationOfManySmallValuesIsNeverBuiltAsATree) {
  // Half a million zeros at two bytes each make a body of about a megabyte. Zeros are not strings,
  // so the deserializer refuses the body with 422.
  std::string body = R"({"redirect_uris":[0)";
  for (int i = 1; i < 500'000; ++i) body += ",0";
  body += "]}";
  const auto r = request(http::verb::post, "/register", {{"Content-Type", "application/json"}}, body);
  // While WorkingFor is in scope, allocations are counted against this account, and peak() is the
  // highest total reached during the call.
  velmora::testing::CountingAccount account;
  HttpResponse res;
  {
    const velmora::memory::WorkingFor working(&account);
    res = oauth_as::register_client(state(), r);
  }
  EXPECT_EQ(res.result(), http::status::unprocessable_entity) << res.body();
  EXPECT_LT(account.peak(), static_cast<std::int64_t>(body.size()));
}

// Two identical URIs are both kept. The client_secret_basic method asked for is answered as
// "none", and the unknown scope field is dropped.
TEST_F(OAuthTest, RegistrationAnswerAndRow) {
  auto res = oauth_as::register_client(
      state(), request(http::verb::post, "/register", {{"Content-Type", "application/json"}},
                       R"({"redirect_uris":["http://127.0.0.1:9/cb","http://127.0.0.1:9/cb"],)"
                       R"("token_endpoint_auth_method":"client_secret_basic","scope":"x"})"));
  ASSERT_EQ(res.result(), http::status::created) << res.body();
  const Json answer = Json::parse(res.body());
  const std::string id = answer["client_id"];
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ(res.body(),
            R"({"client_id":")" + id +
                R"(","redirect_uris":["http://127.0.0.1:9/cb","http://127.0.0.1:9/cb"],)"
                R"("token_endpoint_auth_method":"none",)"
                R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"]})");
  auto row = db::get_oauth_client(state().db, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->redirect_uris, R"(["http://127.0.0.1:9/cb","http://127.0.0.1:9/cb"])");
  // No name was given, and no secret or extra metadata is stored for a client that authenticates
  // with none.
  EXPECT_EQ(row->client_name, std::nullopt);
  EXPECT_EQ(row->client_secret_hash, std::nullopt);
  EXPECT_EQ(row->metadata, std::nullopt);
}

// A registration's line names the client, and its name only as shown short
// (control characters escaped, cut at 64 bytes). A crowd of registrations
// writes one line a second with the count of the others; a rare one has its
// line at once.
TEST_F(OAuthTest, RegistrationsAreLoggedShortAndACrowdOnceASecond) {
  // Captures lines at info level and above. with_message returns the captured lines with that
  // message.
  LogCapture logs("info");
  auto registered = [this](const Json& body) {
    auto res = oauth_as::register_client(
        state(), request(http::verb::post, "/register", {{"Content-Type", "application/json"}}, body.dump()));
    EXPECT_EQ(res.result(), http::status::created) << res.body();
  };
  // Carriage return, line feed and an escape sequence test the escaping, and 230 more bytes test
  // the cut at 64.
  const std::string odd_name = "Evil\r\n\x1b[31mclient " + std::string(230, 'x');
  registered({{"redirect_uris", {kRedirect}}, {"client_name", odd_name}});
  // Fifty more registrations arrive in the same second as the first. They are held back as repeats
  // rather than each written.
  for (int i = 0; i < 50; ++i) registered({{"redirect_uris", {kRedirect}}});
  auto lines = LogCapture::with_message("registered oauth client");
  ASSERT_EQ(lines.size(), 1u) << "a line per registration";
  EXPECT_EQ(lines[0]["fields"]["client_name"], velmora::text::client_text_shown(odd_name));
  EXPECT_EQ(lines[0]["fields"]["client_id"].get<std::string>().size(), 43u);
  EXPECT_LT(lines[0].dump().size(), 300u) << lines[0].dump();

  // end_repeats flushes the held summary. That line stands for one of the 50, and "repeated"
  // counts the other 49.
  velmora::log::end_repeats();
  lines = LogCapture::with_message("registered oauth client");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["fields"]["repeated"], 49);
  EXPECT_FALSE(lines[1]["fields"].contains("client_name"));
  // With the repeats flushed, the next registration is rare again and gets its line at once.
  registered({{"redirect_uris", {kRedirect}}, {"client_name", "Claude"}});
  lines = LogCapture::with_message("registered oauth client");
  ASSERT_EQ(lines.size(), 3u) << "a rare registration waits for its line";
  EXPECT_EQ(lines[2]["fields"]["client_name"], "Claude");
}

// The client is inserted directly, so the store can hold a callback that /register would refuse.
// The cases show the order of checks: client_id, then redirect_uri, then the client's existence,
// then an exact match against an allowed callback. Only after these is the redirect URI trusted,
// and later errors go to the client as redirects carrying the state.
TEST_F(OAuthTest, AuthorizeChecksInOrderAndRedirectsOnlyToATrustedUri) {
  // Registered before the allow rule refused such a callback.
  const std::string client = "old-client";
  db::insert_oauth_client(state().db, client, std::nullopt,
                          Json::array({kRedirect, "http://evil.example/cb"}).dump(), "Old", std::nullopt);
  const std::string challenge = crypto::pkce_s256_challenge(kVerifier);
  const std::string redirect = "&redirect_uri=" + form_encode(kRedirect);
  struct Case {
    std::string query;
    unsigned status;
    std::string answer;  // plain-text body, or the redirect's location
  };
  // The state "s%201" decodes to "s 1", and the error redirect writes it form-encoded as "s+1".
  const std::string ok_rest = "&code_challenge=" + challenge + "&code_challenge_method=S256&state=s%201";
  std::string many_fields;
  // Together with client_id and redirect_uri, 999 bare fields make 1001, one past the limit.
  for (int i = 0; i < 999; ++i) many_fields += "&x";
  const std::vector<Case> cases = {
      {"", 400, "Bad Request: missing client_id"},
      {"redirect_uri=x", 400, "Bad Request: missing client_id"},
      {"client_id=" + client, 400, "Bad Request: missing redirect_uri"},
      {"client_id=nope" + redirect, 400, "Bad Request: unknown client_id"},
      {"client_id=" + client + "&redirect_uri=" + form_encode(std::string(kRedirect) + "/"), 400,
       "Bad Request: redirect_uri does not exactly match a registered, allowed callback"},
      // Registered, but no longer passing the allow rule: never redirected to.
      {"response_type=token&client_id=" + client + "&redirect_uri=" + form_encode("http://evil.example/cb"),
       400, "Bad Request: redirect_uri does not exactly match a registered, allowed callback"},
      {"response_type=token&client_id=" + client + redirect + ok_rest, 302,
       std::string(kRedirect) + "?error=unsupported_response_type&state=s+1"},
      {"client_id=" + client + redirect + ok_rest, 302,
       std::string(kRedirect) + "?error=unsupported_response_type&state=s+1"},
      {"response_type=code&client_id=" + client + redirect + "&code_challenge=" + challenge +
           "&code_challenge_method=plain",
       302, std::string(kRedirect) + "?error=invalid_request"},
      {"response_type=code&client_id=" + client + redirect + "&code_challenge=" + challenge, 302,
       std::string(kRedirect) + "?error=invalid_request"},
      {"response_type=code&client_id=" + client + redirect + "&code_challenge_method=S256&state=", 302,
       std::string(kRedirect) + "?error=invalid_request&state="},
      {"client_id=a&client_id=b", 400, "Failed to deserialize query string: duplicate field `client_id`"},
      {"client_id=" + client + redirect + many_fields, 400,
       "Failed to deserialize query string: more than 1000 fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = get("/authorize?" + c.query, signed_in(web.user));
    EXPECT_EQ(static_cast<unsigned>(res.result()), c.status) << res.body();
    if (c.status == 302) {
      EXPECT_EQ(header(res, http::field::location), c.answer);
      // An error redirected to the client starts no sign-in, so it sets no cookie.
      EXPECT_EQ(header(res, http::field::set_cookie), "");
    } else {
      EXPECT_EQ(res.body(), c.answer);
      // Errors shown as a page are plain text with nosniff.
      EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    }
  }
}

// Four cookies that do not sign a browser in: none at all, one sealed under a different key, one
// with a byte changed, and a valid one with no user. Each is sent to Hub with a new flow cookie.
// That cookie holds the request to return to, no user, and the same state that was sent to Hub.
TEST_F(OAuthTest, WithoutASignedInSessionTheBrowserGoesToHubAndComesBackToTheSameRequest) {
  const std::string client = registered();
  const std::string query = authorize_query(client);
  session::BrowserSession other{"s", "v", std::nullopt, web.user, std::nullopt, std::nullopt};
  // The cookie's form is valid, but open must reject it because it was sealed with a key other
  // than the state's session key.
  const std::string other_key_cookie = other.seal(
      session::SessionSigner(session::decode_session_key("BwECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")),
      state().now());
  std::string tampered = signed_in(web.user);
  // Changes the character at index 3 to a different letter, so the seal no longer matches.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  session::BrowserSession not_signed_in{"s", "v", "/admin", std::nullopt, std::nullopt, std::nullopt};
  const std::vector<std::optional<std::string>> cookies = {
      std::nullopt, other_key_cookie, tampered, not_signed_in.seal(state().session_signer, state().now())};
  for (const auto& cookie : cookies) {
    auto res = get("/authorize?" + query, cookie);
    ASSERT_EQ(res.result(), http::status::found) << res.body();
    const std::string location = header(res, http::field::location);
    EXPECT_EQ(location.rfind(web.hub.issuer() + "/api/rest/oauth2/auth?", 0), 0u) << location;
    EXPECT_EQ(query_of(location)["redirect_uri"], "https://mcp.example/oauth/hub/callback");
    auto session =
        session::BrowserSession::open(state().session_signer, set_cookie_token(res), state().now());
    EXPECT_EQ(session.return_to, "/authorize?" + query);
    EXPECT_EQ(session.user_id, std::nullopt);
    EXPECT_EQ(session.hub_state, query_of(location)["state"]);
  }
}

// While its user signs in, an authorization request waits in the session
// cookie as its query, which the cookie's JSON would lengthen where it holds
// a raw quote or backslash (two bytes each there): such a query is rebuilt
// from the fields the service reads, each percent-encoded, and the sign-in
// still comes back to the same request. At the bound of a query carried as
// sent, one of such characters would have made a cookie no browser keeps.
TEST_F(OAuthTest, AQueryWithARawQuoteOrBackslashIsRebuiltForTheSignIn) {
  // For each character, the state "a" + char + "b" is sent raw. The stored return path must be the
  // request rebuilt with that state percent-encoded, and the sign-in must lead back to that
  // rebuilt request.
  const std::string client = registered();
  for (const char raw : {'"', '\\'}) {
    SCOPED_TRACE(std::string(1, raw));
    const std::string state_value = std::string("a") + raw + "b";
    auto to_hub = get("/authorize?" + authorize_query(client, "&state=" + state_value));
    ASSERT_EQ(to_hub.result(), http::status::found) << to_hub.body();
    const std::string rebuilt =
        "/authorize?" + authorize_query(client, "&state=" + velmora::text::percent_encode(state_value));
    EXPECT_EQ(session::BrowserSession::open(state().session_signer, set_cookie_token(to_hub), state().now())
                  .return_to,
              rebuilt);
    // The round trip through Hub goes back to the rebuilt path, and the new cookie then opens the
    // consent page there.
    auto back = get(through_hub(to_hub), set_cookie_token(to_hub));
    ASSERT_EQ(back.result(), http::status::found) << back.body();
    EXPECT_EQ(header(back, http::field::location), rebuilt);
    auto page = get(rebuilt, set_cookie_token(back));
    EXPECT_EQ(page.result(), http::status::ok) << page.body();

    // The longest query carried as sent, but for a parameter the service
    // does not read, of those characters.
    std::string largest = authorize_query(client) + "&resource=";
    // The padding makes the query exactly kMaxReturnQuery bytes. Quoted into the cookie's JSON,
    // the padding would double in length.
    largest += std::string(oauth_as::kMaxReturnQuery - largest.size(), raw);
    auto at_bound = get("/authorize?" + largest);
    ASSERT_EQ(at_bound.result(), http::status::found) << at_bound.body();
    EXPECT_LT(header(at_bound, http::field::set_cookie).size(), oauth_as::kCookieBytesLimit);
    // The rebuilt path drops the resource parameter, which the service does not read, and keeps
    // the fields in authorize_query's order.
    EXPECT_EQ(session::BrowserSession::open(state().session_signer, set_cookie_token(at_bound), state().now())
                  .return_to,
              "/authorize?" + authorize_query(client));
  }
}

// Every value a sign-in carries in its cookie at its bound, each in the
// characters that take most once encoded: the cookie the browser gets stays
// below the 4,096 bytes a browser keeps, and the sign-in goes round to a
// code with the state given. One byte more of any value is refused at
// /authorize: to the client when the redirect URI can take it, else on a
// page. /login/start's return path the same.
TEST_F(OAuthTest, ValuesAtTheirBoundsFitTheSignInCookieAndOneByteMoreIsRefused) {
  // Encoded as "%XX" but for `tail` plain bytes.
  auto widest = [](char c, std::size_t encoded) {
    // For a character that encodes as three bytes, this gives exactly `encoded` bytes once
    // encoded. For example, 1280 becomes 426 of `c` (1278 bytes) and 2 plain 'a's.
    return std::string(encoded / 3, c) + std::string(encoded % 3, 'a');
  };
  const std::string prefix = "http://127.0.0.1:33418/";
  // Padded with 'r' so that its encoded size is exactly kMaxRedirectUriEncoded. too_long_redirect
  // is one byte past.
  const std::string redirect =
      prefix +
      std::string(oauth_as::kMaxRedirectUriEncoded - velmora::text::percent_encoded_size(prefix), 'r');
  const std::string too_long_redirect = redirect + "r";
  const std::string client = registered({redirect});
  // /register refuses a redirect URI past the bound; a client registered
  // before it did may hold one.
  const std::string older = "registered-before";
  // Holding the too-long URI lets /authorize's own length check be reached for a redirect URI,
  // which /register would not allow.
  db::insert_oauth_client(state().db, older, std::nullopt, Json::array({redirect, too_long_redirect}).dump(),
                          "Old", std::nullopt);
  const std::string state_value = widest('&', oauth_as::kMaxStateEncoded);
  const std::string scope = widest(' ', oauth_as::kMaxScopeEncoded);
  const std::string challenge = std::string(128, 'c');
  ASSERT_EQ(velmora::text::percent_encoded_size(state_value), oauth_as::kMaxStateEncoded);
  auto query = [&](const std::string& uri, const std::string& st, const std::string& sc,
                   const std::string& client_id = "") {
    return "response_type=code&client_id=" + (client_id.empty() ? client : client_id) +
           "&redirect_uri=" + form_encode(uri) + "&code_challenge=" + challenge +
           "&code_challenge_method=S256&state=" + form_encode(st) + "&scope=" + form_encode(sc);
  };
  // Every carried value is at its bound in its most expensive form, which makes the largest
  // sign-in cookie the service can be asked for.
  const std::string largest = query(redirect, state_value, scope);

  auto to_hub = get("/authorize?" + largest);
  ASSERT_EQ(to_hub.result(), http::status::found) << to_hub.body();
  const std::string set_cookie = header(to_hub, http::field::set_cookie);
  EXPECT_LT(set_cookie.size(), oauth_as::kCookieBytesLimit);
  // The cookie must be over 3600 bytes, which shows the values really reached their bounds.
  // Without this, the limit check above would prove little.
  EXPECT_GT(set_cookie.size(), 3600u) << "the values are not at their bounds";
  auto back = get(through_hub(to_hub), set_cookie_token(to_hub));
  ASSERT_EQ(back.result(), http::status::found) << back.body();
  const std::string target = header(back, http::field::location);
  const std::string cookie = set_cookie_token(back);
  auto page = get(target, cookie);
  ASSERT_EQ(page.result(), http::status::ok) << page.body();
  // The consent is posted with the full query, so the code is issued for the same request that was
  // carried through the sign-in.
  auto granted = post_consent(largest + "&consent=granted&csrf_token=" + consent_token_of(page), cookie);
  ASSERT_EQ(granted.result(), http::status::found) << granted.body();
  const auto answer = query_of(header(granted, http::field::location));
  // The state of 1280 encoded bytes comes back to the client whole.
  EXPECT_EQ(answer.at("state"), state_value);
  EXPECT_EQ(answer.at("code").size(), 43u);
  // A parameter the service does not read is not carried when the query
  // as sent would not fit: the query is rebuilt from what it reads.
  auto with_extra = get("/authorize?" + largest + "&resource=" + std::string(2000, 'x'));
  ASSERT_EQ(with_extra.result(), http::status::found) << with_extra.body();
  EXPECT_LT(header(with_extra, http::field::set_cookie).size(), oauth_as::kCookieBytesLimit);

  const std::string refused_state =
      "state is longer than 1280 bytes once URL-encoded, more than a sign-in can carry";
  const std::string refused_scope =
      "scope is longer than 256 bytes once URL-encoded, more than a sign-in can carry";
  struct Case {
    const char* name;
    std::string query;
    std::string answer;  // the error_description sent to the client, or the page
  };
  // Refusals of the state and the scope go to the client, whose redirect URI is at its bound and
  // usable. A redirect URI that is itself too long, or a client_id too long to look up, can only
  // be refused on a page.
  const Case cases[] = {
      {"a state one byte longer", query(redirect, state_value + "a", scope), refused_state},
      {"a state of 6,000 bytes", query(redirect, std::string(6000, 's'), scope), refused_state},
      {"a scope one byte longer", query(redirect, state_value, scope + "a"), refused_scope},
      {"a redirect URI one byte longer", query(too_long_redirect, state_value, scope, older),
       "Bad Request: redirect_uri is longer than 768 bytes once URL-encoded, more than a sign-in can carry"},
      {"a client ID past any", "client_id=" + std::string(65, 'i') + "&redirect_uri=" + form_encode(redirect),
       "Bad Request: client_id is longer than 64 bytes once URL-encoded, more than a sign-in can carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get("/authorize?" + c.query);
    // No refusal starts a sign-in, so none sets a cookie.
    EXPECT_EQ(header(res, http::field::set_cookie), "");
    if (res.result() == http::status::found) {
      const std::string location = header(res, http::field::location);
      EXPECT_EQ(location.rfind(redirect + "?error=invalid_request&error_description=", 0), 0u)
          << location.substr(0, 300);
      EXPECT_EQ(query_of(location)["error_description"], c.answer);
      // The error redirect carries the state as sent, even when the state's length is the reason
      // for the refusal.
      EXPECT_EQ(query_of(location)["state"], query_of("?" + c.query)["state"]);
    } else {
      EXPECT_EQ(res.result(), http::status::bad_request);
      EXPECT_EQ(res.body(), c.answer);
    }
  }

  // A return path of quotes, each of which JSON writes in two bytes.
  const std::string path = "/admin?q=" + std::string(admin::kMaxLoginReturnToBytes - 9, '"');
  auto login = get("/login/start?return_to=" + form_encode(path));
  ASSERT_EQ(login.result(), http::status::found) << login.body();
  EXPECT_LT(header(login, http::field::set_cookie).size(), oauth_as::kCookieBytesLimit);
  // One quote more is a byte past the bound: refused, with no cookie set.
  auto longer = get("/login/start?return_to=" + form_encode(path + "\""));
  EXPECT_EQ(longer.result(), http::status::bad_request);
  EXPECT_EQ(longer.body(), "Bad Request: return_to is longer than 1024 bytes, more than a sign-in can carry");
  EXPECT_EQ(header(longer, http::field::set_cookie), "");
}

TEST_F(OAuthTest, SignInThroughHubThenConsentByPostIssuesAStoredHashedCode) {
  const std::string client = registered();
  // The state "st%26ate" decodes to "st&ate", which tests that the encoded parts of the return
  // path survive the trip.
  const std::string query = authorize_query(client, "&state=st%26ate&scope=offline_access");
  auto to_hub = get("/authorize?" + query);
  const std::string flow_cookie = set_cookie_token(to_hub);

  // Hub sends the browser back; the return path holds an encoded URL and
  // still leads back to this request.
  auto back = get(through_hub(to_hub), flow_cookie);
  ASSERT_EQ(back.result(), http::status::found) << back.body();
  EXPECT_EQ(header(back, http::field::location), "/authorize?" + query);
  const std::string cookie = set_cookie_token(back);
  auto session = session::BrowserSession::open(state().session_signer, cookie, state().now());
  EXPECT_EQ(session.user_id, web.user);
  // Once the user is signed in, the cookie holds no return path any more.
  EXPECT_EQ(session.return_to, std::nullopt);

  // A GET shows the page, even one that says "granted".
  auto page = get("/authorize?" + query + "&consent=granted", cookie);
  ASSERT_EQ(page.result(), http::status::ok) << page.body();
  EXPECT_EQ(header(page, http::field::cache_control), "no-store");
  EXPECT_EQ(header(page, http::field::x_frame_options), "DENY");
  EXPECT_NE(page.body().find("<span class=\"primary\">Claude</span>"), std::string::npos);
  EXPECT_NE(page.body().find("Your answer goes to <code>http://127.0.0.1:33418/callback</code>"),
            std::string::npos);
  // Showing the page stores no code.
  EXPECT_EQ(count_rows(web, "authorization_codes"), 0);

  const std::string token = consent_token_of(page);
  // An Origin equal to the public origin is accepted.
  auto granted = post_consent(query + "&consent=granted&csrf_token=" + token, cookie, "https://mcp.example");
  ASSERT_EQ(granted.result(), http::status::found) << granted.body();
  const std::string location = header(granted, http::field::location);
  EXPECT_EQ(location.rfind(std::string(kRedirect) + "?code=", 0), 0u) << location;
  const std::string code = query_of(location)["code"];
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(query_of(location)["state"], "st&ate");
  // The store keys a code by its SHA-256 in hex, so the row is found through the hash of the code
  // the client received.
  auto row = db::get_authorization_code(state().db, velmora::hash::sha256_hex(code));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_id, web.user);
  // The clock stands at 1000, and a code lives ten minutes, so it expires at 1600.
  EXPECT_EQ(row->expires_at, 1000 + 600);
  EXPECT_EQ(row->scope, "offline_access");
  EXPECT_EQ(row->code_challenge, crypto::pkce_s256_challenge(kVerifier));

  // The same form token also serves a denial, which goes to the client as access_denied with the
  // state re-encoded.
  auto denied = post_consent(query + "&consent=denied&csrf_token=" + token, cookie);
  EXPECT_EQ(header(denied, http::field::location),
            std::string(kRedirect) + "?error=access_denied&state=st%26ate");
}

// The form token is bound to the browser's session and to the request. A token from another
// session, from another request of the same session, or from one with a different code challenge
// is refused, and so is any grant whose Origin is foreign or "null".
TEST_F(OAuthTest, ConsentWithoutTheRightAntiForgeryTokenIsRefusedAndGrantsNothing) {
  const std::string client = registered({kRedirect, "http://127.0.0.1:1/other"});
  const std::string query = authorize_query(client);
  const std::string cookie = signed_in(web.user);
  const std::string token = consent_token_of(get("/authorize?" + query, cookie));
  ASSERT_EQ(token.size(), 43u);
  // Another browser's session, and another request of the same session.
  const std::string other_cookie = signed_in(web.user);
  const std::string other_session_token = consent_token_of(get("/authorize?" + query, other_cookie));
  // Differs from query only in its redirect URI, which is the client's second registered one.
  const std::string other_request =
      "response_type=code&client_id=" + client + "&redirect_uri=" + form_encode("http://127.0.0.1:1/other") +
      "&code_challenge=" + crypto::pkce_s256_challenge(kVerifier) + "&code_challenge_method=S256";
  const std::string other_request_token = consent_token_of(get("/authorize?" + other_request, cookie));
  // The same request with the challenge of a different verifier. The token of the original must
  // not grant it.
  const std::string other_challenge =
      "response_type=code&client_id=" + client + "&redirect_uri=" + form_encode(kRedirect) +
      "&code_challenge=" + crypto::pkce_s256_challenge("attacker") + "&code_challenge_method=S256";
  struct Case {
    std::string body;
    std::optional<std::string> cookie;
    std::optional<std::string> origin;
    std::string why;
  };
  const std::string granted = query + "&consent=granted";
  const std::vector<Case> cases = {
      {granted, cookie, std::nullopt, "missing or invalid anti-forgery token"},
      {granted + "&csrf_token=", cookie, std::nullopt, "missing or invalid anti-forgery token"},
      {granted + "&csrf_token=" + token.substr(1) + "A", cookie, std::nullopt,
       "missing or invalid anti-forgery token"},
      {granted + "&csrf_token=" + other_session_token, cookie, std::nullopt,
       "missing or invalid anti-forgery token"},
      {granted + "&csrf_token=" + other_request_token, cookie, std::nullopt,
       "missing or invalid anti-forgery token"},
      {other_challenge + "&consent=granted&csrf_token=" + token, cookie, std::nullopt,
       "missing or invalid anti-forgery token"},
      {granted + "&csrf_token=" + token, std::nullopt, std::nullopt, "missing or invalid anti-forgery token"},
      {granted + "&csrf_token=" + token, cookie, "https://evil.example", "cross-site request"},
      {granted + "&csrf_token=" + token, cookie, "null", "cross-site request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post_consent(c.body, c.cookie, c.origin);
    EXPECT_EQ(res.result(), http::status::forbidden);
    EXPECT_EQ(res.body(), "Forbidden: " + c.why);
  }
  // None of the refusals stored a code. The right token with the right cookie then stores exactly
  // one.
  EXPECT_EQ(count_rows(web, "authorization_codes"), 0);
  auto res = post_consent(granted + "&csrf_token=" + token, cookie);
  EXPECT_EQ(res.result(), http::status::found);
  EXPECT_EQ(count_rows(web, "authorization_codes"), 1);
}

TEST_F(OAuthTest, HubCallbackRefusals) {
  const std::string client = registered();
  auto to_hub = get("/authorize?" + authorize_query(client));
  const std::string flow_cookie = set_cookie_token(to_hub);
  const std::string hub_state = query_of(header(to_hub, http::field::location))["state"];
  // The state in uppercase must differ from the original, which shows that the comparison of
  // states is case-sensitive.
  std::string upper_state = hub_state;
  for (char& ch : upper_state) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper_state, hub_state);
  std::string tampered = flow_cookie;
  // Changes the cookie's second-to-last character, so its seal fails.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string query;
    std::optional<std::string> cookie;
    std::string body;
  };
  // Hub's error parameter is reported first, even with no cookie or with code and state present.
  // Then missing code, missing state, missing cookie, a broken seal, and a state mismatch are each
  // refused.
  const std::vector<Case> cases = {
      {"error=access_denied", std::nullopt, "Bad Request: Hub login failed: access_denied"},
      {"error=x&code=c&state=" + hub_state, flow_cookie, "Bad Request: Hub login failed: x"},
      {"state=" + hub_state, flow_cookie, "Bad Request: missing code on Hub callback"},
      {"code=c", flow_cookie, "Bad Request: missing state on Hub callback"},
      {"code=c&state=" + hub_state, std::nullopt, "Bad Request: no browser session for Hub callback"},
      {"code=c&state=" + hub_state, tampered, "Bad Request: invalid browser session"},
      {"code=c&state=" + upper_state, flow_cookie, "Bad Request: Hub callback state mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = get("/oauth/hub/callback?" + c.query, c.cookie);
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(header(res, http::field::set_cookie), "");
  }
  // A sign-in comes back within ten minutes of its start, or starts again.
  web.now = 1000 + 600;
  auto in_time = get("/oauth/hub/callback?code=c&state=" + hub_state, flow_cookie);
  EXPECT_EQ(in_time.body(),
            "Bad Request: Hub refused the sign-in code (used already or expired); start the sign-in again");
  auto to_hub_again = get("/authorize?" + authorize_query(client));
  // The second sign-in began at 1600, and this is 601 seconds later: one second past its ten
  // minutes.
  web.now = 1000 + 600 + 601;
  auto stale = get(through_hub(to_hub_again), set_cookie_token(to_hub_again));
  EXPECT_EQ(stale.result(), http::status::bad_request);
  EXPECT_EQ(stale.body(), "Bad Request: this Hub sign-in has expired; start the sign-in again");
  EXPECT_EQ(header(stale, http::field::set_cookie), "");
  // Only the in-time callback asked Hub for a token. The stale one was refused before reaching
  // Hub.
  EXPECT_EQ(web.hub.server().requests("POST", velmora::testing::FakeHub::kTokenPath).size(), 1u);
  // An expired flow cookie does not open either.
  web.now = 1000 + 8 * 3600 + 1;
  auto late = get("/oauth/hub/callback?code=c&state=" + hub_state, flow_cookie);
  EXPECT_EQ(late.body(), "Bad Request: invalid browser session");
}

// A callback whose state the store cannot record as spent is turned away
// with 503 and Retry-After before it reaches Hub, its state unspent: the same
// callback signs in once the store takes writes again. The store keeps the
// spent state as its hash alone.
TEST_F(OAuthTest, ACallbackWhoseStateTheStoreCannotSpendIsTurnedAwayUnspent) {
  // A second connection adds a trigger that makes every insert of a spent state fail with a disk
  // I/O error.
  SQLite::Database side(web.database_path(), SQLite::OPEN_READWRITE);
  side.exec(
      "CREATE TRIGGER refuse_spending BEFORE INSERT ON spent_sign_in_states "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  auto to_hub = get("/login/start?return_to=/admin");
  const std::string hub_state = query_of(header(to_hub, http::field::location))["state"];
  const std::string callback = through_hub(to_hub);
  auto busy = get(callback, set_cookie_token(to_hub));
  EXPECT_EQ(busy.result(), http::status::service_unavailable);
  // The service asks the browser to retry after 5 seconds and sets no cookie.
  EXPECT_EQ(header(busy, http::field::retry_after), "5");
  EXPECT_EQ(header(busy, http::field::set_cookie), "");
  EXPECT_TRUE(web.hub.server().requests("POST", velmora::testing::FakeHub::kTokenPath).empty());
  // With the trigger gone, the same callback and cookie succeed. This shows that the refused
  // attempt left the state unspent.
  side.exec("DROP TRIGGER refuse_spending");
  auto retried = get(callback, set_cookie_token(to_hub));
  EXPECT_EQ(retried.result(), http::status::found) << retried.body();
  EXPECT_EQ(header(retried, http::field::location), "/admin");
  // group_concat over all rows equals the one hash, so exactly one row was stored, and it holds
  // the hash and not the state.
  EXPECT_EQ(side.execAndGet("SELECT group_concat(state_hash) FROM spent_sign_in_states").getString(),
            velmora::hash::sha256_hex(hub_state));
}

// Each case admits or refuses one Hub user at the callback: by login, by a verified profile email,
// or as the configured admin login.
TEST_F(OAuthTest, AdmissionAtTheHubCallback) {
  struct Case {
    Json hub_record;
    std::vector<std::string> allowlist;
    std::optional<std::string> bootstrap_admin;
    unsigned status;
    bool is_admin = false;
  };
  // The allowlist entry "Bob" does not admit the login "bob", so login matching is case-sensitive.
  // An email only counts when it comes from Hub's profile and is marked verified.
  const std::vector<Case> cases = {
      {Json{{"id", "h1"}, {"login", "bob"}}, {"Bob"}, std::nullopt, 403},
      {Json{{"id", "h2"}, {"login", "carl"}}, {"carl"}, std::nullopt, 302},
      {velmora::testing::FakeHub::hub_user("h3", "dora", "Dora", "dora@example.com"),
       {"dora@example.com"},
       std::nullopt,
       302},
      // Only Hub's profile vouches for an address.
      {Json{{"id", "h4"}, {"email", "eve@example.com"}}, {"eve@example.com"}, std::nullopt, 403},
      {Json{{"id", "h6"}, {"profile", {{"email", {{"email", "fay@example.com"}, {"verified", false}}}}}},
       {"fay@example.com"},
       std::nullopt,
       403},
      {Json{{"id", "h7"}, {"profile", {{"email", {{"email", "gus@example.com"}, {"verified", true}}}}}},
       {"gus@example.com"},
       std::nullopt,
       302},
      {Json{{"id", "h5"}, {"login", "root"}}, {}, "root", 302, true},
  };
  for (const auto& c : cases) {
    const std::string hub_id = c.hub_record["id"];
    SCOPED_TRACE(hub_id);
    // Allowlist entries build up across cases. Each case uses names of its own, so earlier entries
    // admit no later user.
    for (const auto& entry : c.allowlist) db::add_allowlist_entry(state().db, entry, std::nullopt);
    auto config = state().hub.config();
    config.admin_hub_login = c.bootstrap_admin;
    // The Hub client is rebuilt for each case, with the admin login set or cleared, because the
    // callback reads it from state().hub.
    web.state->hub = oauth_hub::HubClient(config);
    web.hub.add_user(hub_id, c.hub_record);
    auto to_hub = get("/login/start?return_to=/admin");
    auto res = get(through_hub(to_hub, hub_id), set_cookie_token(to_hub));
    EXPECT_EQ(static_cast<unsigned>(res.result()), c.status) << res.body();
    auto user = db::get_user_by_hub_id(state().db, hub_id);
    if (c.status == 403) {
      EXPECT_EQ(res.body(), "Access denied: not on the allowlist");
      EXPECT_EQ(header(res, http::field::set_cookie), "");
      // A refused user is not created.
      EXPECT_FALSE(user);
      continue;
    }
    EXPECT_EQ(header(res, http::field::location), "/admin");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->is_admin, c.is_admin);
    EXPECT_EQ(user->status, "active");
    // An admitted user has a stored Hub token.
    EXPECT_TRUE(db::get_hub_token(state().db, user->id));
  }
}

TEST_F(OAuthTest, ADisabledUserGetsNoSessionNoCodeAndNoHubTokenAtAnyStep) {
  const std::string client = registered();
  const std::string query = authorize_query(client);
  const std::string cookie = signed_in(web.user);
  // The form token is taken while the user is still enabled. It is used after the disable below.
  const std::string token = consent_token_of(get("/authorize?" + query, cookie));
  auto to_hub = get("/authorize?" + query);
  // The flow started before the disable must still be refused when it comes back.
  db::disable_user_and_revoke_tokens(state().db, web.user);

  // At the callback: refused, the cookie stays the flow's, no Hub token comes back.
  auto back = get(through_hub(to_hub), set_cookie_token(to_hub));
  EXPECT_EQ(back.result(), http::status::forbidden);
  EXPECT_EQ(back.body(), "Access denied: this account is disabled");
  EXPECT_EQ(header(back, http::field::set_cookie), "");
  EXPECT_FALSE(db::get_hub_token(state().db, web.user));

  // With a session signed in before the disable: neither the page nor the form grants.
  auto page = get("/authorize?" + query, cookie);
  // The page sends the client access_denied with the state, instead of showing the consent page.
  EXPECT_EQ(header(page, http::field::location), std::string(kRedirect) + "?error=access_denied&state=xyz");
  auto post = post_consent(query + "&consent=granted&csrf_token=" + token, cookie);
  EXPECT_EQ(header(post, http::field::location), std::string(kRedirect) + "?error=access_denied&state=xyz");
  EXPECT_EQ(count_rows(web, "authorization_codes"), 0);
}

TEST_F(OAuthTest, ReturnPathsAfterSignIn) {
  struct Case {
    std::string return_to;  // as sent, already encoded for the query
    std::string stored;
  };
  // A real authorization request. Its redirect URI has a query of its own and stays encoded inside
  // the path.
  const std::string real =
      "/authorize?response_type=code&client_id=abc&redirect_uri=" + form_encode("http://127.0.0.1:5/cb?x=1") +
      "&state=s";
  // Anything that is not a plain same-site path falls back to /admin. That covers absolute and
  // protocol-relative URLs, "/\", encodings that decode to those, a CR LF, a path without a
  // leading '/', and a query holding a raw URL. The real request, whose URL stays encoded, is kept
  // whole.
  const std::vector<Case> cases = {
      {"", "/admin"},
      {"%2Fadmin%3Ftab%3Dusers", "/admin?tab=users"},
      {form_encode(real), real},
      {"https%3A%2F%2Fevil.example", "/admin"},
      {"%2F%2Fevil.example", "/admin"},
      {"%2F%5Cevil.example", "/admin"},
      {"%2F%252F%252Fevil.example", "/admin"},
      {"%2F%255Cevil", "/admin"},
      {"%2Fa%0D%0ALocation%3A+x", "/admin"},
      {"evil", "/admin"},
      {"%2Fadmin%3Fnext%3Dhttp%3A%2F%2Fevil", "/admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.return_to);
    auto res = get("/login/start?return_to=" + c.return_to);
    ASSERT_EQ(res.result(), http::status::found);
    auto session =
        session::BrowserSession::open(state().session_signer, set_cookie_token(res), state().now());
    EXPECT_EQ(session.return_to, c.stored);
    EXPECT_EQ(session.user_id, std::nullopt);
  }
  // The stored path is checked again at the callback.
  auto to_hub = get("/login/start?return_to=" + form_encode(real));
  auto back = get(through_hub(to_hub), set_cookie_token(to_hub));
  EXPECT_EQ(header(back, http::field::location), real);
}

// A state is spent by its first callback, even one where Hub refuses the code. A second callback
// with a good code is then turned away before Hub, so only one token request is made.
TEST_F(OAuthTest, ACallbackStateServesOneCallbackWhateverHubAnswers) {
  auto to_hub = get("/login/start?return_to=/admin");
  const std::string flow_cookie = set_cookie_token(to_hub);
  const std::string hub_state = query_of(header(to_hub, http::field::location))["state"];
  auto refused = get("/oauth/hub/callback?code=unknown&state=" + hub_state, flow_cookie);
  EXPECT_EQ(refused.body(),
            "Bad Request: Hub refused the sign-in code (used already or expired); start the sign-in again");
  // Then a code Hub would take, with the same state: refused before Hub.
  auto again = get(through_hub(to_hub), flow_cookie);
  EXPECT_EQ(again.result(), http::status::bad_request);
  EXPECT_EQ(again.body(), "Bad Request: this Hub sign-in was used already; start the sign-in again");
  EXPECT_EQ(header(again, http::field::set_cookie), "");
  EXPECT_EQ(web.hub.server().requests("POST", velmora::testing::FakeHub::kTokenPath).size(), 1u);
}

TEST_F(OAuthTest, StartingASignInNeverSignsTheBrowserOut) {
  // The user is already signed in.
  const std::string cookie = signed_in(web.user);
  // /login/start: the browser goes on to its return path, its cookie untouched.
  auto start = get("/login/start?return_to=%2Fadmin%3Ftab%3Dusers", cookie);
  EXPECT_EQ(start.result(), http::status::found);
  EXPECT_EQ(header(start, http::field::location), "/admin?tab=users");
  EXPECT_EQ(header(start, http::field::set_cookie), "");

  // /authorize when the user's Hub token is gone: a new sign-in, during
  // which the browser stays signed in with its form secret until its old
  // session ends; the sign-in itself has a lifetime of its own.
  SQLite::Database(web.database_path(), SQLite::OPEN_READWRITE).exec("DELETE FROM hub_tokens");
  const std::string query = authorize_query(registered());
  web.now = 1000 + 3600;
  auto to_hub = get("/authorize?" + query, cookie);
  ASSERT_EQ(to_hub.result(), http::status::found) << to_hub.body();
  const std::string during_cookie = set_cookie_token(to_hub);
  const auto before = session::BrowserSession::open(state().session_signer, cookie, state().now());
  const auto during = session::BrowserSession::open(state().session_signer, during_cookie, state().now());
  EXPECT_EQ(during.user_id, web.user);
  // The flow cookie lives eight hours from the start of the sign-in.
  EXPECT_EQ(during.expires_at, state().now() + 8 * 3600);
  // signed_in_until carries the old session's end, and the form secret is carried over, so the
  // browser stays signed in during the sign-in.
  EXPECT_EQ(during.signed_in_until, before.expires_at);
  EXPECT_EQ(during.csrf_secret, before.csrf_secret);
  EXPECT_EQ(during.return_to, "/authorize?" + query);
  // Signed in meanwhile, but not past the old session's end: a sign-in
  // started and never finished extends no session.
  for (const std::int64_t at : {*before.expires_at, *before.expires_at + 1}) {
    web.now = at;
    const auto page = get("/authorize?" + query, during_cookie);
    // The old end is inclusive: at it the browser is still signed in, and one second later it is
    // not.
    const bool signed_in_yet = at <= *before.expires_at;
    EXPECT_EQ(
        session::BrowserSession::open(state().session_signer, set_cookie_token(page), at).signed_in_until,
        signed_in_yet ? before.expires_at : std::nullopt)
        << at;
  }
  // The sign-in completes as any other, its session new from its start.
  web.now = 1000 + 3600 + 60;
  auto back = get(through_hub(to_hub), during_cookie);
  EXPECT_EQ(header(back, http::field::location), "/authorize?" + query);
  const auto after =
      session::BrowserSession::open(state().session_signer, set_cookie_token(back), state().now());
  EXPECT_EQ(after.user_id, web.user);
  EXPECT_EQ(after.expires_at, during.expires_at);
  // The completed session is a full sign-in, so there is no carried-over bound.
  EXPECT_EQ(after.signed_in_until, std::nullopt);
  EXPECT_TRUE(db::get_hub_token(state().db, web.user));
}

TEST_F(OAuthTest, LoginPageLinksToTheStartAndIsNotCached) {
  auto page = admin::login();
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_NE(page.body().find("href=\"/login/start?return_to=/admin\""), std::string::npos);
  EXPECT_EQ(header(page, http::field::cache_control), "no-store");
}

// Pairs are form-encoded: a space becomes '+', '/' becomes %2F, and '~' becomes %7E. An empty
// optional is skipped. An existing query gets '&' and a bare '?' gets none. A URL with no path
// gets "/", and a fragment stays at the end.
TEST(AppendQuery, AddsFormEncodedPairsBeforeTheFragment) {
  using P = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5/cb", "http://127.0.0.1:5/cb?code=a+b%2F%7E&state=x"},
      {"http://127.0.0.1:5/cb?keep=1", "http://127.0.0.1:5/cb?keep=1&code=a+b%2F%7E&state=x"},
      {"http://127.0.0.1:5/cb?", "http://127.0.0.1:5/cb?code=a+b%2F%7E&state=x"},
      {"http://127.0.0.1:5", "http://127.0.0.1:5/?code=a+b%2F%7E&state=x"},
      {"http://127.0.0.1:5/cb#frag", "http://127.0.0.1:5/cb?code=a+b%2F%7E&state=x#frag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_as::append_query(c.url, {P{{"code", "a b/~"}}, std::nullopt, P{{"state", "x"}}}),
              c.expected);
  }
}

}  // namespace
}  // namespace velmora_mcp::web::testing
