// The bearer-token check in front of /mcp: reading the Authorization header,
// the store lookup with its clock and user status, and the challenge.
#include "velmora_mcp/web/mcp/auth_mw.hpp"
#include "common/sha256.hpp"

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "common/log.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "web_state_fixture.hpp"

namespace {

using namespace velmora_mcp::web::auth_mw;
namespace db = velmora_mcp::db;
using Json = nlohmann::ordered_json;

// The scheme must be "Bearer" or "bearer", followed by exactly one space; a tab, a leading space
// or "BEARER" is refused. Spaces and tabs around the token are then trimmed, but inner spaces
// stay. An empty result, any byte outside printable ASCII (DEL, UTF-8, control bytes), an empty
// header or a missing header each yield nullopt.
TEST(BearerToken, ReadsOnlyTheExactSchemeAndPrintableBytes) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"Bearer abc.DEF-123", "abc.DEF-123"},
      {"bearer abc", "abc"},
      {"Bearer   abc \t ", "abc"},
      {"Bearer a b", "a b"},
      {"Bearer \tabc", "abc"},
      {"BEARER abc", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Bearerabc", std::nullopt},
      {" Bearer abc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer      ", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer abc\x7f", std::nullopt},
      {"Bearer abc\xc3\xa9", std::nullopt},
      {"Bearer abc\x01", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The optional string_view points into c.header, which outlives the call.
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(bearer_token(header), c.token) << c.header.value_or("<missing>");
  }
}

// The log sink is a plain function, so captured events are kept in globals. The mutex guards
// against lines written from other threads.
std::mutex g_mutex;
std::vector<Json> g_events;
// Each line is parsed as JSON, which relies on the json log format set up in the fixture.
void capture(std::string_view line) {
  std::lock_guard lock(g_mutex);
  g_events.push_back(Json::parse(line));
}

struct BearerCheck : ::testing::Test {
  velmora::testing::WebState web;
  std::string token = velmora_mcp::crypto::generate_token();

  // The client row is inserted first because issued tokens name client-1. The filter turns off all
  // logging except this module at debug level.
  void SetUp() override {
    db::insert_oauth_client(web.state->db, "client-1", std::nullopt, R"(["http://127.0.0.1/cb"])",
                            std::nullopt, std::nullopt);
    g_events.clear();
    velmora::log::set_sink(&capture);
    velmora::log::configure({*velmora::log::parse_filter("off,velmora_mcp::web::auth_mw=debug"),
                             velmora::log::Format::json, false});
  }
  // Restoring the sink and default configuration keeps later tests from writing into g_events.
  void TearDown() override {
    velmora::log::set_sink(nullptr);
    velmora::log::configure({});
  }

  // Only the SHA-256 hex of the token is stored; the check presents the raw token, which
  // authenticate must hash to find the row.
  void issue(std::int64_t expires_at, std::optional<std::string> scope = "offline_access") {
    db::insert_access_token(web.state->db, velmora::hash::sha256_hex(token), "client-1", web.user, scope,
                            expires_at);
  }
  AuthOutcome check(const std::string& header) { return authenticate(*web.state, header); }
  static std::string reason(const AuthOutcome& outcome) {
    if (auto* refused = std::get_if<Unauthorized>(&outcome)) return refused->reason;
    return "<not refused>";
  }
};

// A successful check logs nothing, so only refusals and failures produce events.
TEST_F(BearerCheck, ALiveTokenNamesItsUserClientAndScope) {
  issue(2000);
  EXPECT_EQ(std::get<Principal>(check("Bearer " + token)),
            (Principal{"client-1", "offline_access", web.user}));
  EXPECT_EQ(std::get<Principal>(check("bearer  " + token + " ")).user_id, web.user);
  EXPECT_TRUE(g_events.empty());

  // A fresh token gives a second, separate row; a null scope is stored and returned as absent.
  token = velmora_mcp::crypto::generate_token();
  issue(2000, std::nullopt);
  EXPECT_EQ(std::get<Principal>(check("Bearer " + token)).scope, std::nullopt);
}

// A token with expires_at 1000 is refused once web.now reaches 1001.
TEST_F(BearerCheck, LiveUpToAndIncludingItsExpirySecond) {
  issue(1000);
  EXPECT_TRUE(std::holds_alternative<Principal>(check("Bearer " + token)));
  web.now = 1001;
  EXPECT_EQ(reason(check("Bearer " + token)), kInvalidToken);
}

// A header that cannot be parsed and a well-formed but unknown token give different reason
// constants. Each refusal logs exactly one DEBUG event whose error field equals that reason.
TEST_F(BearerCheck, RefusalsSayWhyAtDebug) {
  issue(2000);
  struct Case {
    std::optional<std::string> header;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kMalformedToken},      {"Bearer    ", kMalformedToken},
      {"BEARER " + token, kMalformedToken}, {"Bearer " + token + "\xff", kMalformedToken},
      {"Bearer unknown", kInvalidToken},
  };
  for (const auto& c : cases) {
    // Clearing the events per case makes the count of one apply to this case alone.
    g_events.clear();
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(reason(authenticate(*web.state, header)), c.reason) << c.header.value_or("<missing>");
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0]["level"], "DEBUG");
    EXPECT_EQ(g_events[0]["fields"]["message"], "rejecting unauthenticated /mcp request");
    EXPECT_EQ(g_events[0]["fields"]["error"], c.reason);
  }
}

// The second token is inserted after the user is disabled. Its refusal shows that the check also
// looks at the user's status, not only at revocation.
TEST_F(BearerCheck, RevokedTokensAndDisabledUsersAreRefused) {
  issue(2000);
  db::disable_user_and_revoke_tokens(web.state->db, web.user);
  EXPECT_EQ(reason(check("Bearer " + token)), kInvalidToken);

  // A token that escaped the revocation (issued while the disable was
  // committing) still does not pass for a disabled user.
  token = velmora_mcp::crypto::generate_token();
  issue(2000);
  EXPECT_EQ(reason(check("Bearer " + token)), kInvalidToken);
}

// Dropping the table makes the lookup itself fail. The result is StoreFailure, logged at ERROR,
// instead of an Unauthorized refusal.
TEST_F(BearerCheck, AStoreFailureIsNotARefusal) {
  issue(2000);
  {
    // A separate connection to the database file is closed by this scope before the check runs.
    SQLite::Database raw(web.database_path(), SQLite::OPEN_READWRITE);
    raw.exec("DROP TABLE access_tokens");
  }
  auto outcome = check("Bearer " + token);
  ASSERT_TRUE(std::holds_alternative<StoreFailure>(outcome));
  EXPECT_EQ(std::get<StoreFailure>(outcome).message, "fetching valid access token");
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0]["level"], "ERROR");
  EXPECT_EQ(g_events[0]["fields"]["message"], "access-token lookup failed");
  EXPECT_EQ(g_events[0]["fields"]["error"], "fetching valid access token");
}

// A base URL with or without a trailing slash yields exactly one slash before the metadata path.
// The challenge also names scope offline_access and error invalid_token.
TEST(Challenge, NamesTheProtectedResourceMetadataUnderThePublicBaseUrl) {
  for (std::string base : {"https://mcp.example/base", "https://mcp.example/base/"}) {
    velmora_mcp::config::HttpConfig config{"0.0.0.0:8080", "sqlite::memory:", "https://yt.example", base};
    EXPECT_EQ(www_authenticate_challenge(config),
              R"(Bearer resource_metadata="https://mcp.example/base/.well-known/oauth-protected-resource", )"
              R"(scope="offline_access", error="invalid_token")")
        << base;
  }
}

}  // namespace
