// The token endpoint: the code grant with PKCE, the refresh grant with
// rotation, their refusals with the exact texts, single use under races, and
// the revocation of a whole family when a rotated refresh token comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>

#include "common/sha256.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/mcp/auth_mw.hpp"
#include "velmora_mcp/web/oauth_as/token.hpp"
#include "velmora_mcp/web/server/router.hpp"
#include "web_oauth_fixture.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web::testing {
namespace {

using Json = nlohmann::ordered_json;

struct TokenTest : OAuthTest {
  std::string client = registered();
  std::string other_client = registered();

  // The answers to two /token requests with the same body, released at the
  // same moment.
  std::pair<HttpResponse, HttpResponse> two_at_once(const std::string& body) {
    std::promise<void> go;
    auto start = go.get_future().share();
    auto run = [&] {
      start.wait();
      return post_token(body);
    };
    auto a = std::async(std::launch::async, run);
    auto b = std::async(std::launch::async, run);
    go.set_value();
    return {a.get(), b.get()};
  }
  // How many of them succeed.
  int successes_of_two_at_once(const std::string& body) {
    const auto [a, b] = two_at_once(body);
    return (a.result() == http::status::ok) + (b.result() == http::status::ok);
  }

  // A code stored as /authorize stores it, issued now.
  std::string stored_code(
      const std::optional<std::string>& scope = std::nullopt,
      const std::optional<std::string>& challenge = crypto::pkce_s256_challenge(kVerifier)) {
    const std::string code = crypto::generate_token();
    db::insert_authorization_code(state().db, velmora::hash::sha256_hex(code), client, web.user, kRedirect,
                                  challenge, scope, state().now() + 600, kMaxClientsPerUser);
    return code;
  }
  std::string exchange_body(const std::string& code, const std::string& client_id) {
    return "grant_type=authorization_code&code=" + code + "&client_id=" + client_id +
           "&code_verifier=" + kVerifier + "&redirect_uri=" + form_encode(kRedirect);
  }
  std::string refresh_body(const std::string& refresh, const std::string& client_id) {
    return "grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + client_id;
  }
  static Json json(const HttpResponse& res) { return Json::parse(res.body()); }
  // Whether the bearer check lets the access token through.
  bool bearer_passes(const std::string& access) {
    return std::holds_alternative<auth_mw::Principal>(auth_mw::authenticate(state(), "Bearer " + access));
  }
};

TEST_F(TokenTest, RefusalsWithTheirExactTexts) {
  const std::string code = stored_code();
  const std::string no_challenge = stored_code(std::nullopt, std::nullopt);
  // A grant of `client` whose refresh token expired a second ago, never
  // revoked nor rotated, while its access token lives on. Its expiry is
  // answered before its client: another client hears of an expired token,
  // not of a token issued to someone else.
  const std::string expired = crypto::generate_token();
  const std::string expired_access = crypto::generate_token();
  db::insert_token_pair(state().db, client, web.user,
                        {velmora::hash::sha256_hex(expired_access), "mcp", state().now() + 600,
                         velmora::hash::sha256_hex(expired), state().now() - 1});
  struct Case {
    std::string body;
    std::string error;
    std::string description;
  };
  const std::string redirect = "&redirect_uri=" + form_encode(kRedirect);
  const std::string verifier = std::string("&code_verifier=") + kVerifier;
  const std::vector<Case> cases = {
      {"", "invalid_request", "missing grant_type"},
      {"client_id=x", "invalid_request", "missing grant_type"},
      {"grant_type=client_credentials", "unsupported_grant_type",
       "unsupported grant_type: client_credentials"},
      {"grant_type=", "unsupported_grant_type", "unsupported grant_type: "},
      {"grant_type=authorization_code&code=nope&client_id=x" + redirect, "invalid_request",
       "code, client_id, code_verifier, and redirect_uri are required"},
      {"grant_type=authorization_code&code=nope&client_id=x" + verifier, "invalid_request",
       "code, client_id, code_verifier, and redirect_uri are required"},
      {"grant_type=authorization_code&code=nope&client_id=" + client + verifier + redirect, "invalid_grant",
       "authorization code not found"},
      {exchange_body(code, other_client), "invalid_grant",
       "authorization code was issued to a different client"},
      {"grant_type=authorization_code&code=" + code + "&client_id=" + client + verifier +
           "&redirect_uri=" + form_encode(std::string(kRedirect) + "/"),
       "invalid_grant", "redirect_uri does not match the authorization request"},
      {"grant_type=authorization_code&code=" + code + "&client_id=" + client + "&code_verifier=wrong" +
           redirect,
       "invalid_grant", "PKCE verification failed"},
      {exchange_body(no_challenge, client), "invalid_grant", "PKCE verification failed"},
      {"grant_type=refresh_token&client_id=x", "invalid_request", "refresh_token and client_id are required"},
      {"grant_type=refresh_token&refresh_token=x", "invalid_request",
       "refresh_token and client_id are required"},
      {refresh_body("unknown", client), "invalid_grant", "refresh token is invalid, expired, or revoked"},
      {refresh_body(expired, other_client), "invalid_grant", "refresh token is invalid, expired, or revoked"},
      {refresh_body(expired, client), "invalid_grant", "refresh token is invalid, expired, or revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post_token(c.body);
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_EQ(res.body(), Json({{"error", c.error}, {"error_description", c.description}}).dump());
    EXPECT_EQ(header(res, http::field::cache_control), "no-store");
  }
  // None of these refusals used the code up, nor revoked the expired grant.
  EXPECT_EQ(post_token(exchange_body(code, client)).result(), http::status::ok);
  EXPECT_TRUE(db::get_valid_refresh_token(state().db, velmora::hash::sha256_hex(expired), state().now() - 1));
  EXPECT_TRUE(bearer_passes(expired_access));

  auto wrong_type = oauth_as::token(
      state(), request(http::verb::post, "/token", {{"Content-Type", "application/json"}}, "{}"));
  EXPECT_EQ(wrong_type.result(), http::status::unsupported_media_type);
  auto twice = post_token("grant_type=refresh_token&grant_type=authorization_code");
  EXPECT_EQ(twice.result(), http::status::unprocessable_entity);
  EXPECT_EQ(twice.body(), "Failed to deserialize form body: duplicate field `grant_type`");
  std::string crowded = "grant_type=client_credentials";
  for (int i = 0; i < 1000; ++i) crowded += "&a";
  auto too_many = post_token(crowded);
  EXPECT_EQ(too_many.result(), http::status::unprocessable_entity);
  EXPECT_EQ(too_many.body(), "Failed to deserialize form body: more than 1000 fields");
  // A client secret or an Authorization header changes nothing.
  const std::string other = stored_code();
  auto with_secret = oauth_as::token(
      state(),
      request(http::verb::post, "/token",
              {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Basic eDp5"}},
              exchange_body(other, client) + "&client_secret=whatever"));
  EXPECT_EQ(with_secret.result(), http::status::ok) << with_secret.body();
}

TEST_F(TokenTest, ACodeIsGoodOnceUntilItsExpirySecond) {
  const std::string code = stored_code("read write");
  auto first = post_token(exchange_body(code, client));
  ASSERT_EQ(first.result(), http::status::ok) << first.body();
  const Json answer = json(first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token", "scope"}));
  EXPECT_EQ(answer["token_type"], "Bearer");
  EXPECT_EQ(answer["expires_in"], 3600);
  EXPECT_EQ(answer["scope"], "read write");
  EXPECT_EQ(answer["access_token"].get<std::string>().size(), 43u);
  EXPECT_EQ(header(first, http::field::cache_control), "no-store");
  EXPECT_TRUE(bearer_passes(answer["access_token"]));

  auto again = post_token(exchange_body(code, client));
  EXPECT_EQ(json(again)["error_description"], "authorization code is expired or already used");

  const std::string at_expiry = stored_code();
  const std::string past_expiry = stored_code();
  web.now = 1000 + 600;
  auto last_second = post_token(exchange_body(at_expiry, client));
  EXPECT_EQ(last_second.result(), http::status::ok);
  EXPECT_EQ(json(last_second)["scope"], "offline_access");
  web.now = 1000 + 601;
  EXPECT_EQ(json(post_token(exchange_body(past_expiry, client)))["error_description"],
            "authorization code is expired or already used");
}

TEST_F(TokenTest, OfTwoConcurrentExchangesOfOneCodeOnlyOneGetsTokens) {
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(successes_of_two_at_once(exchange_body(stored_code(), client)), 1);
  }
}

TEST_F(TokenTest, RefreshRotatesAndAReusedTokenRevokesItsFamily) {
  const Json first = json(post_token(exchange_body(stored_code("read"), client)));
  const std::string refresh1 = first["refresh_token"];

  EXPECT_EQ(json(post_token(refresh_body(refresh1, other_client)))["error_description"],
            "refresh token was issued to a different client");
  auto rotated = post_token(refresh_body(refresh1, client));
  ASSERT_EQ(rotated.result(), http::status::ok) << rotated.body();
  const Json second = json(rotated);
  EXPECT_EQ(second["scope"], "offline_access");
  EXPECT_NE(second["refresh_token"], refresh1);
  EXPECT_TRUE(bearer_passes(first["access_token"]));
  EXPECT_TRUE(bearer_passes(second["access_token"]));

  // The rotated token comes back at once (the client's retry): the same
  // successor again, with an access token of its own; nothing is revoked.
  const Json retried = json(post_token(refresh_body(refresh1, client)));
  EXPECT_EQ(retried["refresh_token"], second["refresh_token"]);
  EXPECT_NE(retried["access_token"], second["access_token"]);
  EXPECT_TRUE(bearer_passes(retried["access_token"]));
  EXPECT_TRUE(bearer_passes(second["access_token"]));

  // Later (a thief, or a replay): the whole family ends.
  web.now += 31;
  EXPECT_EQ(json(post_token(refresh_body(refresh1, client)))["error_description"],
            "refresh token is invalid, expired, or revoked");
  EXPECT_FALSE(bearer_passes(first["access_token"]));
  EXPECT_FALSE(bearer_passes(second["access_token"]));
  EXPECT_FALSE(bearer_passes(retried["access_token"]));
  EXPECT_EQ(json(post_token(refresh_body(second["refresh_token"], client)))["error_description"],
            "refresh token is invalid, expired, or revoked");
}

// A refresh answered but never received (a dropped connection, a proxy's
// timeout): the client presents its old token again 2 s later and gets a
// working pair, the same successor with a new access token, which it can
// refresh further. The successor is kept only encrypted and never logged.
TEST_F(TokenTest, ARefreshWhoseAnswerWasLostIsAnsweredAgainUntilItsSuccessorIsUsed) {
  LogCapture log{"debug"};
  const std::string refresh1 = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  auto lost = post_token(refresh_body(refresh1, client));
  ASSERT_EQ(lost.result(), http::status::ok) << lost.body();
  const Json unseen = json(lost);

  web.now += 2;
  auto again = post_token(refresh_body(refresh1, client));
  ASSERT_EQ(again.result(), http::status::ok) << again.body();
  EXPECT_EQ(header(again, http::field::cache_control), "no-store");
  const Json pair = json(again);
  EXPECT_EQ(pair["refresh_token"], unseen["refresh_token"]);
  EXPECT_EQ(pair["expires_in"], oauth_as::kAccessTokenLifetime);
  EXPECT_TRUE(bearer_passes(pair["access_token"]));

  const std::string successor = pair["refresh_token"];
  {
    // The store holds the successor's ciphertext alone, under the service's key.
    SQLite::Database store(web.database_path());
    SQLite::Statement kept(store, "SELECT successor_enc FROM refresh_tokens WHERE token_hash = ?");
    kept.bind(1, velmora::hash::sha256_hex(refresh1));
    ASSERT_TRUE(kept.executeStep());
    const auto* bytes = static_cast<const std::uint8_t*>(kept.getColumn(0).getBlob());
    const db::Bytes stored(bytes, bytes + kept.getColumn(0).getBytes());
    EXPECT_EQ(state().crypto.decrypt(stored), successor);
    for (const char* file : {"state.db", "state.db-wal"}) {
      std::ifstream in(web.dir / file, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content.find(successor), std::string::npos) << file;
    }
  }

  auto onward = post_token(refresh_body(successor, client));
  ASSERT_EQ(onward.result(), http::status::ok) << onward.body();
  const Json next = json(onward);
  EXPECT_TRUE(bearer_passes(next["access_token"]));
  EXPECT_TRUE(bearer_passes(pair["access_token"]));
  EXPECT_EQ(post_token(refresh_body(next["refresh_token"], client)).result(), http::status::ok);

  for (const auto& event : LogCapture::all()) {
    EXPECT_EQ(event.dump().find(successor), std::string::npos) << event.dump();
  }
}

// A thief holding a copy of a refresh token refreshes with it and, at once,
// with its successor; the user's client presents the token 5 s later. Only
// a copy can come back once the successor was used: the refresh is refused
// and the whole grant ends, the thief's newest pair with it. Presented by
// another client, the token is refused alone.
TEST_F(TokenTest, ARefreshTokenPresentedAfterItsSuccessorWasUsedEndsTheGrantAtOnce) {
  LogCapture log{"info"};
  const Json first = json(post_token(exchange_body(stored_code(), client)));
  const std::string stolen = first["refresh_token"];
  auto r1 = post_token(refresh_body(stolen, client));
  ASSERT_EQ(r1.result(), http::status::ok) << r1.body();
  auto r2 = post_token(refresh_body(json(r1)["refresh_token"], client));
  ASSERT_EQ(r2.result(), http::status::ok) << r2.body();
  const Json thief = json(r2);
  const Json refused = {{"error", "invalid_grant"},
                        {"error_description", "refresh token is invalid, expired, or revoked"}};

  web.now += 5;
  auto elsewhere = post_token(refresh_body(stolen, other_client));
  EXPECT_EQ(elsewhere.result(), http::status::bad_request);
  EXPECT_EQ(json(elsewhere), refused);
  EXPECT_TRUE(bearer_passes(thief["access_token"]));

  auto presented = post_token(refresh_body(stolen, client));
  EXPECT_EQ(presented.result(), http::status::bad_request);
  EXPECT_EQ(json(presented), refused);
  EXPECT_EQ(LogCapture::with_message("revoked refresh token presented again; its family is revoked").size(),
            1u);
  EXPECT_FALSE(bearer_passes(thief["access_token"]));
  EXPECT_FALSE(bearer_passes(json(r1)["access_token"]));
  EXPECT_FALSE(bearer_passes(first["access_token"]));
  auto onward = post_token(refresh_body(thief["refresh_token"], client));
  EXPECT_EQ(onward.result(), http::status::bad_request);
  EXPECT_EQ(json(onward), refused);
}

// Another client names itself with a rotated refresh token of this one: a
// second later, past the retry window, or an hour later, it is refused and
// the grant lives on, its newest pair working and refreshing.
TEST_F(TokenTest, ARotatedRefreshTokenPresentedByAnotherClientRevokesNothingAtAnyAge) {
  const std::string refresh1 = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  auto rotated = post_token(refresh_body(refresh1, client));
  ASSERT_EQ(rotated.result(), http::status::ok) << rotated.body();
  const Json second = json(rotated);
  const Json refused = {{"error", "invalid_grant"},
                        {"error_description", "refresh token is invalid, expired, or revoked"}};
  const std::int64_t start = web.now;
  for (const std::int64_t after : {std::int64_t{1}, db::kRefreshRetryWindow + 1, std::int64_t{3600}}) {
    SCOPED_TRACE(after);
    web.now = start + after;
    auto elsewhere = post_token(refresh_body(refresh1, other_client));
    EXPECT_EQ(elsewhere.result(), http::status::bad_request);
    EXPECT_EQ(json(elsewhere), refused);
    EXPECT_TRUE(bearer_passes(second["access_token"]));
  }
  auto onward = post_token(refresh_body(second["refresh_token"], client));
  ASSERT_EQ(onward.result(), http::status::ok) << onward.body();
  EXPECT_TRUE(bearer_passes(json(onward)["access_token"]));
}

// A refresh is a signed-in user's work only when the store holds its token
// as one that may yield a pair: live, or rotated within the retry window
// with its successor unused. An unknown or expired token, one whose
// successor was used or whose window has passed, another grant, or a body
// that is not a form is anonymous work.
TEST_F(TokenTest, ARefreshIsKnownAsSignedInWorkByATokenThatMayYieldAPair) {
  const std::string live = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  const std::string rotated = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  const std::string retried = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  auto successor = post_token(refresh_body(rotated, client));
  ASSERT_EQ(successor.result(), http::status::ok);
  ASSERT_EQ(post_token(refresh_body(json(successor)["refresh_token"], client)).result(), http::status::ok);
  ASSERT_EQ(post_token(refresh_body(retried, client)).result(), http::status::ok);
  const std::string expiring = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  // Known: the route answers it at once, as the user's work. A known token
  // answered again within the window gets its kept successor, so asking
  // twice leaves each token as known as it was.
  auto known = [&](const std::string& body, const std::string& type = "application/x-www-form-urlencoded") {
    return oauth_as::recognise_refresh(web.state,
                                       request(http::verb::post, "/token", {{"Content-Type", type}}, body))
        .answer.has_value();
  };
  EXPECT_TRUE(known(refresh_body(live, client)));
  // Which client presents it is the handler's to check.
  EXPECT_TRUE(known(refresh_body(live, other_client)));
  EXPECT_FALSE(known(refresh_body("unknown", client)));
  EXPECT_FALSE(known(refresh_body(rotated, client)));
  EXPECT_TRUE(known(refresh_body(retried, client)));
  web.now += db::kRefreshRetryWindow;
  EXPECT_TRUE(known(refresh_body(retried, client)));
  web.now += 1;
  EXPECT_FALSE(known(refresh_body(retried, client)));
  EXPECT_FALSE(known("grant_type=authorization_code&refresh_token=" + live));
  EXPECT_FALSE(known("refresh_token=" + live));
  EXPECT_FALSE(known(refresh_body(live, client), "application/json"));
  EXPECT_FALSE(known(refresh_body(live, client) + "&grant_type=refresh_token"));
  web.now += oauth_as::kRefreshTokenLifetime + 1;
  EXPECT_FALSE(known(refresh_body(expiring, client)));
}

// The route's refresh check and its grant share one reading of the form: a
// known refresh is answered by the check, and any other request by the
// handler the check gives, from what the check read (the body is not read
// again).
TEST_F(TokenTest, TheRefreshCheckAndTheGrantReadTheFormOnce) {
  const auto routes = route_table(web.state);
  const auto row =
      std::find_if(routes.begin(), routes.end(), [](const Route& r) { return r.path == "/token"; });
  ASSERT_NE(row, routes.end());
  ASSERT_TRUE(row->signed_in);
  const std::string live = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  auto form_request = [](const std::string& body) {
    return request(http::verb::post, "/token", {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  };

  auto known = row->signed_in(form_request(refresh_body(live, client)));
  ASSERT_TRUE(known.answer);
  EXPECT_EQ(known.answer->result(), http::status::ok) << known.answer->body();
  EXPECT_EQ(header(*known.answer, http::field::cache_control), "no-store");
  // Its successor used, the rotated token can yield nothing more.
  ASSERT_EQ(post_token(refresh_body(json(*known.answer)["refresh_token"], client)).result(),
            http::status::ok);

  struct Case {
    std::string read;      // the body the check read
    std::string answered;  // the error description of the answer
  };
  const Case cases[] = {
      {"grant_type=client_credentials", "unsupported grant_type: client_credentials"},
      {refresh_body("unknown", client), "refresh token is invalid, expired, or revoked"},
      {refresh_body(live, client), "refresh token is invalid, expired, or revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    auto anonymous = row->signed_in(form_request(c.read));
    ASSERT_FALSE(anonymous.answer);
    ASSERT_TRUE(anonymous.anonymous);
    // What the body holds by then is not read.
    auto res = anonymous.anonymous(form_request("grant_type=password"));
    EXPECT_EQ(json(res)["error_description"], c.answered);
    EXPECT_EQ(header(res, http::field::cache_control), "no-store");
  }
}

// Two refreshes of one token at once rotate it once: both answers carry its
// one successor, each with an access token that works, so the client holds
// a working grant whichever answer it keeps.
TEST_F(TokenTest, TwoRefreshesOfOneTokenAtOnceBothGetItsOneSuccessor) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string refresh = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
    const auto [a, b] = two_at_once(refresh_body(refresh, client));
    ASSERT_EQ(a.result(), http::status::ok) << a.body();
    ASSERT_EQ(b.result(), http::status::ok) << b.body();
    EXPECT_EQ(json(a)["refresh_token"], json(b)["refresh_token"]);
    EXPECT_NE(json(a)["access_token"], json(b)["access_token"]);
    EXPECT_TRUE(bearer_passes(json(a)["access_token"]));
    EXPECT_TRUE(bearer_passes(json(b)["access_token"]));
    EXPECT_EQ(successes_of_two_at_once(refresh_body(json(round % 2 ? a : b)["refresh_token"], client)), 2);
  }
}

TEST_F(TokenTest, ADisabledUserGetsNoToken) {
  const std::string code = stored_code();
  const std::string refresh = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  db::disable_user_and_revoke_tokens(state().db, web.user);
  EXPECT_EQ(json(post_token(exchange_body(code, client)))["error"], "invalid_grant");
  EXPECT_EQ(json(post_token(refresh_body(refresh, client)))["error"], "invalid_grant");

  // A code the disable did not see (stored after it) still gives no token.
  const std::string late = stored_code();
  auto res = post_token(exchange_body(late, client));
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_EQ(json(res)["error_description"], "the user's access has been disabled");

  // Nor does a refresh token the disable did not see: its rotation finds the
  // user disabled, and the pair it stored is revoked with its family.
  const std::string raced = crypto::generate_token();
  db::insert_token_pair(state().db, client, web.user,
                        {velmora::hash::sha256_hex(crypto::generate_token()), std::nullopt,
                         state().now() + 600, velmora::hash::sha256_hex(raced), state().now() + 600});
  auto refreshed = post_token(refresh_body(raced, client));
  EXPECT_EQ(refreshed.result(), http::status::bad_request);
  EXPECT_EQ(json(refreshed)["error_description"], "the user's access has been disabled");
  EXPECT_EQ(db::count_active_access_tokens(state().db, web.user, state().now()), 0);
  SQLite::Database store(web.database_path());
  EXPECT_EQ(store.execAndGet("SELECT COUNT(*) FROM refresh_tokens WHERE revoked = 0").getInt64(), 0);
  EXPECT_EQ(store.execAndGet("SELECT COUNT(*) FROM refresh_tokens").getInt64(), 3);
}

// A reused refresh token is logged as a warning (a theft may be under way);
// the disabled user's client refreshing, and retrying, is routine and logged
// as what it is, naming the user. Both get invalid_grant.
// A crowd of unknown grant types, each of 64 KiB and all different: the
// answer and the log quote only the start of each, and the log keys them
// all as one kind, written once a second with the count of the others
// (keyed by the client's text, each was a line of its own, and a key kept
// for good).
TEST_F(TokenTest, UnknownGrantTypesAreQuotedShortAndLoggedAsOneKind) {
  LogCapture log{"info"};
  constexpr int kTypes = 100;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kTypes; ++i) {
    const std::string grant_type = std::to_string(i) + std::string(64 * 1024, 'g');
    auto res = post_token("grant_type=" + grant_type);
    ASSERT_EQ(res.result(), http::status::bad_request);
    const Json body = json(res);
    EXPECT_EQ(body["error"], "unsupported_grant_type");
    EXPECT_EQ(body["error_description"], "unsupported grant_type: " + grant_type.substr(0, 64) + "\u2026 (" +
                                             std::to_string(grant_type.size() - 64) + " more bytes)");
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  auto written = LogCapture::with_message("oauth error response");
  ASSERT_FALSE(written.empty());
  EXPECT_LE(written.size(), static_cast<std::size_t>(seconds.count()) + 1);
  for (const auto& e : written) EXPECT_LT(e["fields"]["description"].get<std::string>().size(), 128u);
  velmora::log::write_repeats(velmora::log::Repeats::Clock::now() + std::chrono::seconds(1));
  written = LogCapture::with_message("oauth error response");
  ASSERT_FALSE(written.empty());
  // The last request may have been the first of a new second, written at
  // once: the count of the others is on a line before it then.
  EXPECT_EQ(written.back()["fields"]["error"], "unsupported_grant_type");
  EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const Json& e) {
    return e["fields"].contains("repeated");
  })) << written.back();
}

TEST_F(TokenTest, ARefreshOfADisabledUserIsLoggedAsSuchNotAsAReuse) {
  LogCapture log{"info"};
  const auto warnings = [] {
    std::vector<std::string> out;
    for (auto& e : LogCapture::all()) {
      if (e["level"] == "WARN") out.push_back(e["fields"]["message"]);
    }
    return out;
  };
  const std::string reused = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  ASSERT_EQ(post_token(refresh_body(reused, client)).result(), http::status::ok);
  web.now += 31;
  EXPECT_EQ(json(post_token(refresh_body(reused, client)))["error"], "invalid_grant");
  EXPECT_THAT(warnings(),
              ::testing::Contains("revoked refresh token presented again; its family is revoked"));

  const std::string refresh = json(post_token(exchange_body(stored_code(), client)))["refresh_token"];
  db::disable_user_and_revoke_tokens(state().db, web.user);
  const auto before = warnings().size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto res = post_token(refresh_body(refresh, client));
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_EQ(json(res), Json({{"error", "invalid_grant"},
                               {"error_description", "refresh token is invalid, expired, or revoked"}}));
  }
  // Only the warning every OAuth refusal gets (repeats within a second of
  // the last are only counted); nothing that reads like a theft.
  const auto added = warnings();
  EXPECT_THAT(std::vector<std::string>(added.begin() + static_cast<std::ptrdiff_t>(before), added.end()),
              ::testing::Each(::testing::Eq("oauth error response")));
  const auto told = LogCapture::with_message("refresh token of a disabled user");
  ASSERT_EQ(told.size(), 2u);
  for (const auto& e : told) {
    EXPECT_EQ(e["level"], "INFO");
    EXPECT_EQ(e["fields"]["user_id"], web.user);
    EXPECT_EQ(e["fields"]["user"], "Ann");
  }
}

}  // namespace
}  // namespace velmora_mcp::web::testing
