// The HTTP service's shared state: its start-up order, the per-user tracker
// client with the Hub refresh margin, one refresh at a time per user, and the
// per-call client resolution of the MCP server over it.
#include "velmora_mcp/web/app_state.hpp"

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "support/error_chain.hpp"
#include "support/scoped_env.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/web/mcp/auth_mw.hpp"
#include "web_state_fixture.hpp"

namespace {

namespace db = velmora_mcp::db;
namespace web = velmora_mcp::web;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using velmora::testing::chain_of;
using velmora::testing::FakeHub;
using velmora::testing::kTestKey;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Start-up: each step fails before the next one is looked at, and the
// database is touched only once every environment read has passed.
TEST(AppStateLoad, FailsAtTheFirstMissingPieceInOrder) {
  TempDir dir;
  const auto db_file = dir / "data" / "state.db";
  velmora_mcp::config::HttpConfig config{"127.0.0.1:0", "sqlite://" + db_file.string(), "https://yt.example",
                                         "https://mcp.example"};
  // This is valid Base64 that decodes short of 32 bytes, so it gets past the Base64 check and
  // fails only the length check.
  const std::string short_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";  // 30 bytes
  const std::string key_form = "a key is 32 random bytes in Base64: make one with `openssl rand -base64 32`";
  struct Step {
    const char* variable;
    std::optional<std::string> value;  // unset when absent
    std::string first_link;
    std::string way_out = "";  // how the last link of the chain ends
  };
  // Each step adds one setting to those already set, because env is never reset between steps. The
  // first link expected is therefore the error for the next piece that load checks. The order of
  // this vector is the order of those checks.
  const std::vector<Step> steps = {
      {"VELMORA_MCP_MASTER_KEY", std::nullopt, "VELMORA_MCP_MASTER_KEY environment variable is required"},
      {"VELMORA_MCP_MASTER_KEY", "not base64!", "VELMORA_MCP_MASTER_KEY is not valid base64", key_form},
      {"VELMORA_MCP_MASTER_KEY", short_key, "master key must decode to 32 bytes, got 30", key_form},
      {"VELMORA_MCP_MASTER_KEY", kTestKey, "VELMORA_MCP_SESSION_KEY environment variable is required"},
      {"VELMORA_MCP_SESSION_KEY", "%%%", "VELMORA_MCP_SESSION_KEY is not valid base64", key_form},
      {"VELMORA_MCP_SESSION_KEY", short_key, "session key must decode to 32 bytes, got 30", key_form},
      {"VELMORA_MCP_SESSION_KEY", kTestKey, "VELMORA_MCP_HUB_ISSUER environment variable is required"},
      {"VELMORA_MCP_HUB_ISSUER", "hub.example.com",
       "VELMORA_MCP_HUB_ISSUER must be an http:// or https:// URL with a host, not `hub.example.com`"},
      {"VELMORA_MCP_HUB_ISSUER", "https://hub.example/hub",
       "VELMORA_MCP_HUB_CLIENT_ID environment variable is required"},
  };
  // All five variables are cleared before the first step, so a value left in the test runner's
  // environment cannot let a step pass early.
  ScopedEnv env;
  for (const char* name : {"VELMORA_MCP_MASTER_KEY", "VELMORA_MCP_SESSION_KEY", "VELMORA_MCP_HUB_ISSUER",
                           "VELMORA_MCP_HUB_CLIENT_ID", "VELMORA_MCP_PUBLIC_BASE_URL"}) {
    env.unset(name);
  }
  for (const auto& step : steps) {
    // A nullopt value leaves the variable unset, so that step checks the "is required" message.
    if (step.value) env.set(step.variable, *step.value);
    const auto chain = chain_of([&] { web::AppState::load(config); });
    EXPECT_EQ(chain.at(0), step.first_link) << step.variable << "=" << step.value.value_or("<unset>");
    EXPECT_TRUE(chain.back().ends_with(step.way_out)) << chain.back();
    // This holds for every failing step. Each environment check must fail before the database
    // directory is created.
    EXPECT_FALSE(std::filesystem::exists(db_file.parent_path())) << step.first_link;
  }

  // The Hub callback lives under the service's one public base URL (the
  // settings' own, from the option or the environment), so
  // VELMORA_MCP_PUBLIC_BASE_URL is not needed a second time.
  env.set("VELMORA_MCP_HUB_CLIENT_ID", "vel-mcp");
  // Load succeeds with VELMORA_MCP_PUBLIC_BASE_URL still unset, because the callback URL is built
  // from config's public base URL.
  web::AppState state = web::AppState::load(config);
  EXPECT_TRUE(std::filesystem::exists(db_file));
  EXPECT_EQ(state.hub.config().issuer, "https://hub.example/hub");
  EXPECT_EQ(state.hub.config().callback_url(), "https://mcp.example/oauth/hub/callback");

  // Setting the variable afterwards changes nothing: the callback still uses the base URL from
  // config.
  env.set("VELMORA_MCP_PUBLIC_BASE_URL", "https://elsewhere.example");
  EXPECT_EQ(web::AppState::load(config).hub.config().callback_url(),
            "https://mcp.example/oauth/hub/callback");
  EXPECT_EQ(state.config.database_url, config.database_url);
}

// The overrides give no tracker URL, so load needs YOUTRACK_BASE_URL from the environment. Its
// absence is reported before the master key, which is also unset.
TEST(AppStateLoad, ReadsTheSettingsFirstAndOpensTheDatabaseLast) {
  TempDir dir;
  ScopedEnv env;
  env.unset("YOUTRACK_BASE_URL").unset("VELMORA_MCP_MASTER_KEY");
  velmora_mcp::config::HttpOverrides overrides{std::nullopt, "https://mcp.example",
                                               "sqlite://" + (dir / "state.db").string()};
  EXPECT_EQ(chain_of([&] { web::AppState::load(overrides); }).at(0),
            "YOUTRACK_BASE_URL environment variable is required");

  env.set("YOUTRACK_BASE_URL", "https://yt.example")
      .set("VELMORA_MCP_MASTER_KEY", kTestKey)
      .set("VELMORA_MCP_SESSION_KEY", kTestKey)
      .set("VELMORA_MCP_HUB_ISSUER", "https://hub.example")
      .set("VELMORA_MCP_HUB_CLIENT_ID", "vel-mcp")
      .set("VELMORA_MCP_PUBLIC_BASE_URL", "https://mcp.example");
  // Every environment variable now passes, so only the bogus mode parameter in the SQLite URL can
  // fail. This shows the database is opened after all settings are read.
  overrides.database_url = "sqlite://" + (dir / "state.db").string() + "?mode=bogus";
  EXPECT_EQ(chain_of([&] { web::AppState::load(overrides); }).at(0),
            "invalid SQLite URL: " + *overrides.database_url);
}

// WebState supplies the AppState, a fake Hub, a fake tracker and one stored user, and each test
// builds on these.
struct ClientForUser : ::testing::Test {
  velmora::testing::WebState web;

  // The access token and the refresh token are encrypted and stored for the fixture user. The
  // refresh token is one the fake Hub itself issued for "u1", so a refresh can succeed. Passing
  // with_refresh=false stores no refresh token at all.
  void store(std::string access, std::optional<std::int64_t> expires_at, bool with_refresh = true) {
    std::optional<std::string> refresh;
    if (with_refresh) refresh = web.hub.issue_refresh_token("u1");
    web::oauth_hub::store_hub_tokens(web.state->db, web.state->crypto, web.user,
                                     {std::move(access), std::move(refresh), expires_at, std::nullopt});
  }
  // Each POST to the Hub token path is one refresh attempt, so this count is the number of
  // refreshes.
  std::size_t refreshes() { return web.hub.server().requests("POST", FakeHub::kTokenPath).size(); }
};

// The margin is 30 seconds with the clock at 1000. At 1030, 1030-1000=30 is within the margin and
// a refresh happens, while 1031 leaves 31 and none does. 900 has already passed, so it refreshes.
// A row with no expiry is never refreshed.
TEST_F(ClientForUser, RefreshesWithinThirtySecondsOfExpiryOnly) {
  struct Case {
    std::optional<std::int64_t> expires_at;  // the clock reads 1000
    bool refreshed;
  };
  for (const Case& c :
       {Case{1029, true}, Case{1030, true}, Case{1031, false}, Case{900, true}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.expires_at ? std::to_string(*c.expires_at) : "no expiry");
    store("stored-access", c.expires_at);
    // Requests are cleared after the store and before the call, so the count covers only this
    // case's call.
    web.hub.server().clear_requests();
    auto client = web.state->client_for_user(web.user);
    EXPECT_EQ(client->base_url(), web.tracker.base_url());
    std::string bearer = web.bearer_of(*client);
    EXPECT_EQ(refreshes(), c.refreshed ? 1u : 0u);
    if (c.refreshed) {
      // A refreshed token comes from the fake Hub for "u1" and is written back encrypted. The
      // stored row decrypts to the same bearer the client sends.
      ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u);
      EXPECT_EQ(web.hub.user_of_access_token(bearer.substr(7)), "u1");
      EXPECT_EQ(web.state->crypto.decrypt(db::get_hub_token(web.state->db, web.user)->access_token_enc),
                bearer.substr(7));
    } else {
      EXPECT_EQ(bearer, "Bearer stored-access");
    }
  }
}

TEST_F(ClientForUser, Failures) {
  EXPECT_THAT(chain_of([&] { web.state->client_for_user(web.user); }),
              ElementsAre("no Hub token stored for user"));

  // Due, but nothing to refresh it with: it serves while it lasts.
  store("stored-access", 1030, false);
  // The token is due at 1030, but with no refresh token the stored access token is still used.
  EXPECT_EQ(web.bearer_of(*web.state->client_for_user(web.user)), "Bearer stored-access");

  // This row holds a correctly encrypted single 0xff byte. It decrypts, but the result is not
  // valid UTF-8 and is refused as a token.
  db::upsert_hub_token(web.state->db, web.user, web.state->crypto.encrypt("\xff"), std::nullopt, std::nullopt,
                       std::nullopt);
  EXPECT_THAT(chain_of([&] { web.state->client_for_user(web.user); }),
              ElementsAre("stored Hub access token is not valid UTF-8"));

  // Three raw bytes are too short to be a ciphertext, so decryption fails before any UTF-8 check.
  db::upsert_hub_token(web.state->db, web.user, db::Bytes{1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_THAT(chain_of([&] { web.state->client_for_user(web.user); }),
              ElementsAre("ciphertext too short: 3 bytes"));
}

// A grant that cannot be refreshed ends: the Hub token goes, the user's
// tokens here are revoked (the client's next request gets 401 and signs in
// again), the user stays active, and the call says to sign in again.
TEST_F(ClientForUser, AGrantThatCannotBeRefreshedEndsAndTheUserMustSignInAgain) {
  // The service's token pairs below name "client-1", so that OAuth client row must exist first.
  db::insert_oauth_client(web.state->db, "client-1", std::nullopt, "[]", std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // In the first case the token expires exactly at the clock's 1000 with nothing to refresh it. In
  // the second it is due at 1010, and the fake Hub refuses the grant.
  const Case cases[] = {
      {"expired without a refresh token", [&] { store("stored-access", 1000, false); }},
      {"Hub answers invalid_grant",
       [&] {
         store("stored-access", 1010);
         web.hub.end_grant("u1");
       }},
  };
  // Each case gets its own service token pair. The revocation check then cannot pass because of
  // the pair an earlier case already revoked.
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string access = "service-access-" + std::to_string(++serial);
    db::insert_token_pair(web.state->db, "client-1", web.user,
                          {velmora::hash::sha256_hex(access), std::nullopt, 5000,
                           velmora::hash::sha256_hex("service-refresh-" + access), 5000});
    c.arrange();
    EXPECT_THAT(chain_of([&] { web.state->client_for_user(web.user); }),
                ElementsAre(std::string(web::kSignInAgain)));
    EXPECT_FALSE(db::get_hub_token(web.state->db, web.user));
    EXPECT_FALSE(db::get_valid_access_token(web.state->db, velmora::hash::sha256_hex(access), 1000));
    EXPECT_EQ(db::get_user_by_id(web.state->db, web.user)->status, "active");
  }
}

// A grant ends only for the Hub token that failed: one that a new sign-in
// stored meanwhile stays, and so do the tokens issued with it.
TEST_F(ClientForUser, EndingAGrantSparesATokenStoredSince) {
  // The ciphertext of the old, unrefreshable token is captured before a new sign-in replaces the
  // row.
  store("old-access", 1000, false);
  const auto failed = db::get_hub_token(web.state->db, web.user)->access_token_enc;
  store("new-access", 5000);
  // The grant is ended only if the stored ciphertext still equals the one that failed. Here the
  // row now holds the new token, so the call returns false and removes nothing.
  EXPECT_FALSE(db::end_hub_grant(web.state->db, web.user, failed));
  EXPECT_EQ(web.bearer_of(*web.state->client_for_user(web.user)), "Bearer new-access");
}

// Two calls of one user find the token due at the same time. The first
// refresh is held at Hub until the second call has read the due row; the
// second must then wait for that refresh and use its token instead of
// sending the (rotated, now unknown) refresh token again.
TEST_F(ClientForUser, ConcurrentCallsOfOneUserShareOneRefresh) {
  store("stored-access", 1010);
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> timed;  // calls that have read the row and taken the time
  // Each thread that reads the clock is recorded, and anyone waiting on changed is woken. Every
  // call reads time 1000.
  web.state->now = [&] {
    {
      std::lock_guard lock(mutex);
      timed.insert(std::this_thread::get_id());
    }
    changed.notify_all();
    return std::int64_t{1000};
  };
  // The first refresh is held inside the fake Hub until both threads have read the clock, up to 10
  // seconds. The second call is thus sure to see the due row while the refresh is still in flight.
  web.hub.on_token_request([&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return timed.size() >= 2; });
  });

  auto call = [&] { return web.state->client_for_user(web.user); };
  // Each call runs on its own thread, so the two calls really overlap.
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  auto a = first.get();
  auto b = second.get();

  EXPECT_EQ(timed.size(), 2u);
  // Exactly one POST reached the token endpoint, and both clients carry the bearer that refresh
  // produced.
  EXPECT_EQ(refreshes(), 1u);
  std::string bearer = web.bearer_of(*a);
  EXPECT_EQ(web.bearer_of(*b), bearer);
  EXPECT_EQ(web.hub.user_of_access_token(bearer.substr(7)), "u1");
}

// A refresh that fails leaves the row due: a call that waited for it tries
// once itself rather than reporting the other call's failure.
TEST_F(ClientForUser, AfterAFailedRefreshTheNextCallRefreshesItself) {
  store("stored-access", 1010);
  web.hub.server().script(
      "POST", FakeHub::kTokenPath,
      {velmora::testing::HttpResponse::json(503, {{"error", "temporarily_unavailable"}})});
  EXPECT_EQ(chain_of([&] { web.state->client_for_user(web.user); }).at(0),
            "Hub token refresh failed: Server returned error response: temporarily_unavailable");
  // The failed refresh left the row due, so this call attempts a refresh of its own.
  auto client = web.state->client_for_user(web.user);
  EXPECT_EQ(refreshes(), 2u);
  EXPECT_EQ(web.hub.user_of_access_token(web.bearer_of(*client).substr(7)), "u1");
}

TEST(HubRefreshGate, OtherUsersDoNotWait) {
  web::HubRefreshGate gate;
  auto held = gate.enter(1);
  // User 2's turn is taken while user 1's turn is still held.
  auto other = std::async(std::launch::async, [&] { auto turn = gate.enter(2); });
  auto status = other.wait_for(std::chrono::seconds(10));
  {
    // The held turn is released only after the wait. If user 2 had blocked, this lets its thread
    // finish instead of hanging the test.
    auto released = std::move(held);
  }
  EXPECT_EQ(status, std::future_status::ready);
}

// At shutdown the gate waits for a refresh in progress (up to its deadline)
// and lets no new one start.
TEST(HubRefreshGate, ClosingWaitsForTheTurnsHeldAndRefusesNewOnes) {
  web::HubRefreshGate gate;
  auto held = std::make_optional(gate.enter(1));
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  EXPECT_FALSE(gate.close_and_wait(soon)) << "a turn is still held";
  EXPECT_THAT(chain_of([&] { gate.enter(2); }), ElementsAre("server is shutting down"));
  auto closed = std::async(std::launch::async, [&] {
    return gate.close_and_wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  });
  held.reset();
  // The close started on another thread returns true once the last held turn is released.
  EXPECT_TRUE(closed.get());
}

// The log sink runs on whatever thread logs, so the mutex guards the captured events.
std::mutex g_mutex;
std::vector<Json> g_events;
void capture(std::string_view line) {
  std::lock_guard lock(g_mutex);
  g_events.push_back(Json::parse(line));
}

struct ResolveClient : ClientForUser {
  // Each log line is routed to capture as JSON. Every target is switched off except
  // velmora_mcp::server at debug, so only the resolver's events are collected.
  void SetUp() override {
    g_events.clear();
    velmora::log::set_sink(&capture);
    velmora::log::configure(
        {*velmora::log::parse_filter("off,velmora_mcp::server=debug"), velmora::log::Format::json, false});
  }
  // The sink and filter are reset so that later tests do not log into g_events.
  void TearDown() override {
    velmora::log::set_sink(nullptr);
    velmora::log::configure({});
  }

  using Outcome = std::variant<velmora_mcp::tools::ClientHandle, velmora_mcp::error::McpError>;
  // A per-user ClientSource is resolved inside a "tool" span, with a principal for the fixture
  // user only when asked. A thrown ToolError is turned into its McpError so both outcomes can be
  // compared.
  Outcome resolve(bool with_principal) {
    auto source = velmora_mcp::server::ClientSource::per_user(web.state);
    velmora_mcp::server::RequestContext ctx;
    if (with_principal) {
      ctx.principal =
          std::make_shared<web::auth_mw::Principal>(web::auth_mw::Principal{"c", std::nullopt, web.user});
    }
    velmora::log::Span span("tool");
    try {
      return source.resolve(ctx, span);
    } catch (const velmora_mcp::error::ToolError& e) {
      return e.error();
    }
  }
};

TEST_F(ResolveClient, ANewClientForThePrincipalsUser) {
  // With no expiry stored, no refresh happens, and the stored token is used as it stands.
  store("stored-access", std::nullopt);
  auto outcome = resolve(true);
  ASSERT_TRUE(std::holds_alternative<velmora_mcp::tools::ClientHandle>(outcome));
  EXPECT_EQ(web.bearer_of(*std::get<0>(outcome)), "Bearer stored-access");
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0]["level"], "DEBUG");
  EXPECT_EQ(g_events[0]["fields"], Json({{"message", "resolved per-user client"}, {"user_id", web.user}}));
  // Resolving adds the user to the enclosing span as well as to the event's fields.
  EXPECT_EQ(g_events[0]["span"]["user"], web.user);
  EXPECT_NE(std::get<0>(resolve(true)), std::get<0>(outcome));  // nothing is cached
}

TEST_F(ResolveClient, WithoutAPrincipalTheRequestIsInvalid) {
  auto outcome = resolve(false);
  ASSERT_TRUE(std::holds_alternative<velmora_mcp::error::McpError>(outcome));
  EXPECT_EQ(std::get<1>(outcome).to_json(),
            Json({{"code", -32600}, {"message", "no authenticated principal on the request"}}));
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0]["level"], "WARN");
  EXPECT_EQ(g_events[0]["fields"]["message"], "no authenticated principal on the request");
  EXPECT_FALSE(g_events[0]["span"].contains("user"));
}

TEST_F(ResolveClient, FailuresCarryOnlyTheOutermostText) {
  auto outcome = resolve(true);
  ASSERT_TRUE(std::holds_alternative<velmora_mcp::error::McpError>(outcome));
  // -32603 is the code, and the message joins the outer context with the cause, since no token is
  // stored yet.
  EXPECT_EQ(std::get<1>(outcome).to_json(),
            Json({{"code", -32603}, {"message", "resolving user client: no Hub token stored for user"}}));

  {
    // A separate connection drops the table, so the next lookup fails inside SQLite. The block
    // closes that connection before resolving.
    SQLite::Database raw(web.database_path(), SQLite::OPEN_READWRITE);
    raw.exec("DROP TABLE hub_tokens");
  }
  g_events.clear();
  outcome = resolve(true);
  ASSERT_TRUE(std::holds_alternative<velmora_mcp::error::McpError>(outcome));
  // Only the outermost text of the failure reaches the caller and the log. The SQLite error
  // beneath it is left out.
  EXPECT_EQ(std::get<1>(outcome).message, "resolving user client: fetching hub token");
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0]["level"], "WARN");
  EXPECT_EQ(g_events[0]["fields"], Json({{"message", "resolving per-user client failed"},
                                         {"user_id", web.user},
                                         {"error", "fetching hub token"}}));
  EXPECT_EQ(g_events[0]["span"]["user"], web.user);
}

}  // namespace
