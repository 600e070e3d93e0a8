// The operations of the state store on their main paths and the cases that
// matter: liveness at the boundary second, single use, revocation, rotation.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/error_chain.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/db/housekeeping.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace {

namespace db = velmora_mcp::db;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::testing::chain_of;
using velmora::testing::TempDir;
using Outcome = db::RefreshRotation::Outcome;

constexpr std::int64_t kNow = 1'700'000'000;

struct Store : ::testing::Test {
  db::Pool pool = db::open("sqlite::memory:");
  std::int64_t user = 0;

  void SetUp() override {
    user = db::upsert_user(pool, "hub-1", "a@example.com", "Alice", false).id;
    db::insert_oauth_client(pool, "client-a", std::nullopt, R"(["http://127.0.0.1/cb"])", "A", std::nullopt);
    db::insert_oauth_client(pool, "client-b", std::nullopt, "[]", std::nullopt, std::nullopt);
  }

  void access(const std::string& hash, std::int64_t expires_at) {
    db::insert_access_token(pool, hash, "client-a", user, "mcp", expires_at);
  }
  void refresh(const std::string& hash, std::int64_t expires_at, std::optional<std::string> from = {}) {
    db::insert_refresh_token(pool, hash, "client-a", user, expires_at, from);
  }
  void code(const std::string& hash, std::int64_t expires_at) {
    db::insert_authorization_code(pool, hash, "client-a", user, "http://127.0.0.1/cb", "chal", std::nullopt,
                                  expires_at, 64);
  }
};

TEST_F(Store, UpsertUserKeepsIdCreationAndStatusAndReplacesTheRest) {
  auto first = *db::get_user_by_id(pool, user);
  EXPECT_EQ(first.status, "active");
  EXPECT_EQ(first.email, "a@example.com");
  db::disable_user_and_revoke_tokens(pool, user);

  auto again = db::upsert_user(pool, "hub-1", std::nullopt, "Alice B", true);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_EQ(again.status, "disabled");  // nothing re-enables a user
  EXPECT_EQ(again.email, std::nullopt);
  EXPECT_EQ(again.display_name, "Alice B");
  EXPECT_TRUE(again.is_admin);
  EXPECT_EQ(db::get_user_by_hub_id(pool, "hub-1"), again);
  EXPECT_EQ(db::get_user_by_hub_id(pool, "HUB-1"), std::nullopt);
  EXPECT_EQ(db::get_user_by_id(pool, 999), std::nullopt);
}

TEST_F(Store, ListUsersPutsTheHigherIdFirstWithinOneSecond) {
  auto second = db::upsert_user(pool, "hub-2", std::nullopt, std::nullopt, false);
  auto users = db::list_users(pool);
  ASSERT_EQ(users.size(), 2u);
  if (users[0].created_at == users[1].created_at) {
    EXPECT_EQ(users[0].id, second.id);
  }
  EXPECT_GT(users[0].created_at * 1'000'000 + users[0].id, users[1].created_at * 1'000'000 + users[1].id);
}

TEST_F(Store, AnAuthorizationCodeIsConsumedOnceAndOnlyWhileLive) {
  code("live", kNow);
  code("stale", kNow - 1);
  EXPECT_TRUE(db::consume_authorization_code(pool, "live", kNow));  // the expiry second still counts
  EXPECT_FALSE(db::consume_authorization_code(pool, "live", kNow));
  EXPECT_FALSE(db::consume_authorization_code(pool, "stale", kNow));
  EXPECT_FALSE(db::consume_authorization_code(pool, "missing", kNow));

  auto used = db::get_authorization_code(pool, "live");  // used codes are still returned
  ASSERT_TRUE(used);
  EXPECT_TRUE(used->used);
  EXPECT_EQ(used->redirect_uri, "http://127.0.0.1/cb");
  EXPECT_EQ(used->code_challenge, "chal");
  EXPECT_EQ(used->scope, std::nullopt);
  EXPECT_FALSE(db::get_authorization_code(pool, "stale")->used);
}

TEST_F(Store, OnlyLiveAccessTokensAreValid) {
  access("edge", kNow);
  access("expired", kNow - 1);
  access("revoked", kNow + 100);
  auto other = db::upsert_user(pool, "hub-2", std::nullopt, std::nullopt, false).id;
  db::disable_user_and_revoke_tokens(pool, other);  // touches nobody else's tokens
  auto edge = db::get_valid_access_token(pool, "edge", kNow);
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, (db::AccessToken{"edge", "client-a", user, "mcp", kNow, false}));
  EXPECT_FALSE(db::get_valid_access_token(pool, "expired", kNow));
  EXPECT_FALSE(db::get_valid_access_token(pool, "nobody", kNow));
  EXPECT_EQ(db::count_active_access_tokens(pool, user, kNow), 2);
  db::disable_user_and_revoke_tokens(pool, user);
  EXPECT_FALSE(db::get_valid_access_token(pool, "revoked", kNow));
  EXPECT_EQ(db::count_active_access_tokens(pool, user, kNow), 0);
}

TEST_F(Store, DisablingAUserRevokesItsUnrevokedTokensOnce) {
  access("a1", kNow + 10);
  access("a2", kNow - 10);  // expired but not revoked: counted
  refresh("r1", kNow + 10);
  refresh("r-old", kNow + 10);
  ASSERT_TRUE(db::revoke_refresh_token(pool, "r-old"));  // already revoked: not counted
  EXPECT_EQ(db::disable_user_and_revoke_tokens(pool, user), 3u);
  EXPECT_EQ(db::disable_user_and_revoke_tokens(pool, user), 0u);
  EXPECT_EQ(db::get_user_by_id(pool, user)->status, "disabled");
  EXPECT_FALSE(db::get_valid_refresh_token(pool, "r1", kNow));
  EXPECT_EQ(db::disable_user_and_revoke_tokens(pool, 12345), 0u);  // no such user: nothing happens
}

TEST_F(Store, DisablingAUserEndsItsCodesAndHubToken) {
  code("c1", kNow + 60);
  db::upsert_hub_token(pool, user, db::Bytes{1, 2}, std::nullopt, std::nullopt, std::nullopt);
  db::disable_user_and_revoke_tokens(pool, user);
  EXPECT_FALSE(db::consume_authorization_code(pool, "c1", kNow));
  EXPECT_FALSE(db::get_hub_token(pool, user));
}

TEST(StoreFile, AFailedDisableChangesNothing) {
  TempDir dir;
  const std::string path = (dir.path() / "state.db").string();
  auto pool = db::open("sqlite://" + path);
  const auto user = db::upsert_user(pool, "hub-1", std::nullopt, std::nullopt, false).id;
  db::insert_oauth_client(pool, "client-a", std::nullopt, "[]", std::nullopt, std::nullopt);
  db::insert_access_token(pool, "a1", "client-a", user, std::nullopt, kNow + 10);
  db::insert_authorization_code(pool, "c1", "client-a", user, "http://x/cb", std::nullopt, std::nullopt,
                                kNow + 60, 64);
  db::upsert_hub_token(pool, user, db::Bytes{1}, std::nullopt, std::nullopt, std::nullopt);
  {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE);
    raw.exec(
        "CREATE TRIGGER fail_hub_delete BEFORE DELETE ON hub_tokens BEGIN SELECT RAISE(ABORT, 'injected'); "
        "END");
  }
  EXPECT_THAT(chain_of([&] { db::disable_user_and_revoke_tokens(pool, user); }),
              ElementsAre("deleting user hub token", HasSubstr("injected")));
  EXPECT_EQ(db::get_user_by_id(pool, user)->status, "active");
  EXPECT_TRUE(db::get_valid_access_token(pool, "a1", kNow));
  EXPECT_TRUE(db::get_hub_token(pool, user));
  EXPECT_TRUE(db::consume_authorization_code(pool, "c1", kNow));
}

TEST_F(Store, HubTokensAreReplacedWhole) {
  db::Bytes access_enc{1, 2, 3};
  db::Bytes refresh_enc{4, 5};
  db::upsert_hub_token(pool, user, access_enc, refresh_enc, kNow, "scope-a");
  auto row = db::get_hub_token(pool, user);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->access_token_enc, access_enc);
  EXPECT_EQ(row->refresh_token_enc, refresh_enc);
  EXPECT_EQ(row->expires_at, kNow);
  EXPECT_EQ(row->scope, "scope-a");

  db::upsert_hub_token(pool, user, db::Bytes{}, std::nullopt, std::nullopt, std::nullopt);
  row = db::get_hub_token(pool, user);
  EXPECT_EQ(row->access_token_enc, db::Bytes{});  // an empty value, not NULL
  EXPECT_EQ(row->refresh_token_enc, std::nullopt);
  EXPECT_EQ(row->expires_at, std::nullopt);
  EXPECT_EQ(row->scope, std::nullopt);
  EXPECT_FALSE(db::get_hub_token(pool, user + 1));
  EXPECT_FALSE(chain_of([&] { db::upsert_hub_token(pool, 999, {1}, {}, {}, {}); }).empty());
}

// A refresh's answer is stored only over the row it started from and for an
// active user: a disable or a new sign-in during the refresh wins.
TEST_F(Store, ARefreshedHubTokenIsStoredOnlyOverTheRowItStartedFrom) {
  const db::Bytes started_from{1}, refreshed{2}, signed_in_again{3};
  struct Case {
    std::string what;
    std::function<void(std::int64_t)> meanwhile;
    bool stored;
    std::optional<db::Bytes> left;
  };
  const Case cases[] = {
      {"nothing happened", [](std::int64_t) {}, true, refreshed},
      {"the user was disabled", [&](std::int64_t id) { db::disable_user_and_revoke_tokens(pool, id); }, false,
       std::nullopt},
      {"the user signed in again",
       [&](std::int64_t id) { db::upsert_hub_token(pool, id, signed_in_again, db::Bytes{9}, kNow, {}); },
       false, signed_in_again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = db::upsert_user(pool, "hub-" + c.what, std::nullopt, std::nullopt, false).id;
    db::upsert_hub_token(pool, id, started_from, db::Bytes{8}, kNow, std::nullopt);
    c.meanwhile(id);
    EXPECT_EQ(
        db::store_refreshed_hub_token(pool, id, started_from, refreshed, db::Bytes{7}, kNow + 3600, "scope"),
        c.stored);
    auto row = db::get_hub_token(pool, id);
    EXPECT_EQ(row ? std::optional(row->access_token_enc) : std::nullopt, c.left);
  }
}

// Codes and tokens go a day after their own expiry, whatever their state;
// younger ones stay.
TEST_F(Store, ExpiredCodesAndTokensAreDeletedWhateverTheirState) {
  const std::int64_t cutoff = kNow - 24 * 3600;
  code("old-code", cutoff - 1);
  code("young-code", cutoff);
  access("old-access", cutoff - 3600);
  access("young-access", cutoff + 1);
  refresh("old-refresh", cutoff - 1);
  refresh("old-rotated", cutoff - 1, "old-refresh");
  refresh("young-refresh", kNow + 3600, "old-rotated");
  db::revoke_refresh_token(pool, "old-rotated");
  db::consume_authorization_code(pool, "old-code", cutoff - 2);

  auto deleted = db::delete_expired_grants(pool, cutoff);
  EXPECT_EQ(deleted.codes, 1u);
  EXPECT_EQ(deleted.access_tokens, 1u);
  EXPECT_EQ(deleted.refresh_tokens, 2u);
  EXPECT_TRUE(db::get_authorization_code(pool, "young-code"));
  EXPECT_FALSE(db::get_authorization_code(pool, "old-code"));
  EXPECT_TRUE(db::get_valid_access_token(pool, "young-access", cutoff));
  EXPECT_TRUE(db::get_valid_refresh_token(pool, "young-refresh", kNow));
  EXPECT_EQ(db::delete_expired_grants(pool, cutoff).refresh_tokens, 0u);
}

TEST_F(Store, OAuthClientsAreReadBackAndNeverOverwritten) {
  auto c = db::get_oauth_client(pool, "client-a");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->redirect_uris, R"(["http://127.0.0.1/cb"])");
  EXPECT_EQ(c->client_name, "A");
  EXPECT_EQ(c->client_secret_hash, std::nullopt);
  EXPECT_FALSE(db::get_oauth_client(pool, "CLIENT-A"));
  auto chain = chain_of([&] { db::insert_oauth_client(pool, "client-a", {}, "[]", {}, {}); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "inserting oauth client");
  EXPECT_THAT(chain[1], HasSubstr("UNIQUE constraint failed"));
}

// Unused clients (no code, no token) go once they are older than the cutoff,
// and past the cap the oldest unused go first; a used client always stays.
TEST_F(Store, UnusedOAuthClientsGoByAgeAndThenOldestFirstPastTheCap) {
  code("h1", kNow);  // client-a is used; client-b is not
  for (const char* id : {"c1", "c2", "c3"}) {
    db::insert_oauth_client(pool, id, std::nullopt, "[]", std::nullopt, std::nullopt);
  }
  const auto now = db::now_unix();
  auto ids = [&] {
    std::vector<std::string> out;
    for (const char* id : {"client-a", "client-b", "c1", "c2", "c3"}) {
      if (db::get_oauth_client(pool, id)) out.push_back(id);
    }
    return out;
  };
  // Nothing is older than the cutoff and the cap is not reached.
  EXPECT_EQ(db::delete_unused_oauth_clients(pool, now - 10, 10), 0u);
  // Past the cap (four unused clients), the oldest unused go first; within
  // one second the earlier registration counts as older.
  EXPECT_EQ(db::delete_unused_oauth_clients(pool, now - 10, 3), 1u);
  EXPECT_THAT(ids(), ElementsAre("client-a", "c1", "c2", "c3"));
  EXPECT_EQ(db::delete_unused_oauth_clients(pool, now - 10, 2), 1u);
  EXPECT_THAT(ids(), ElementsAre("client-a", "c2", "c3"));
  // Everything unused is older than a cutoff in the future.
  EXPECT_EQ(db::delete_unused_oauth_clients(pool, now + 10, 10), 2u);
  EXPECT_THAT(ids(), ElementsAre("client-a"));
  EXPECT_EQ(db::delete_unused_oauth_clients(pool, now + 10, 0), 0u);
}

// A client that received a code is used for good: once its code and
// tokens have expired and been purged, no sweep takes it as unused.
TEST_F(Store, AClientThatReceivedACodeStaysUsedAfterItsGrantsArePurged) {
  EXPECT_FALSE(db::get_oauth_client(pool, "client-a")->used);
  code("h1", kNow);
  access("a1", kNow);
  refresh("r1", kNow);
  EXPECT_TRUE(db::get_oauth_client(pool, "client-a")->used);
  const auto purged = db::delete_expired_grants(pool, kNow + 1);
  EXPECT_EQ(purged.codes + purged.access_tokens + purged.refresh_tokens, 3u);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(db::delete_unused_oauth_clients(pool, db::now_unix() + 10, 0), pass == 0 ? 1u : 0u);
  }
  EXPECT_TRUE(db::get_oauth_client(pool, "client-a"));
  EXPECT_FALSE(db::get_oauth_client(pool, "client-b"));
}

// Each registration keeps the bound of unused clients itself: past it, the
// oldest unused client goes in the registration's transaction; a used one,
// or an unused one that holds a token, never does.
TEST_F(Store, ARegistrationPastTheBoundDeletesTheOldestUnusedClient) {
  access("t1", kNow);  // client-a holds a token without a code (seeded by hand)
  auto ids = [&] {
    std::vector<std::string> out;
    for (const char* id : {"client-a", "client-b", "r1", "r2", "r3"}) {
      if (db::get_oauth_client(pool, id)) out.push_back(id);
    }
    return out;
  };
  EXPECT_EQ(db::register_oauth_client(pool, "r1", "[]", "R1", 3), 0u);
  EXPECT_EQ(db::register_oauth_client(pool, "r2", "[]", std::nullopt, 3), 1u);
  EXPECT_THAT(ids(), ElementsAre("client-a", "r1", "r2"));
  db::insert_authorization_code(pool, "h1", "r1", user, "http://127.0.0.1/cb", "chal", std::nullopt, kNow,
                                64);
  EXPECT_EQ(db::register_oauth_client(pool, "r3", "[]", std::nullopt, 2), 1u);
  EXPECT_THAT(ids(), ElementsAre("client-a", "r1", "r3"));
  const auto r1 = db::get_oauth_client(pool, "r1");
  EXPECT_EQ(r1->client_name, "R1");
  EXPECT_EQ(r1->redirect_uris, "[]");
  EXPECT_FALSE(db::get_oauth_client(pool, "r3")->used);
}

// The sweep ends between two batches once asked to stop.
TEST_F(Store, TheSweepOfUnusedClientsStopsBetweenBatches) {
  for (int i = 0; i < 1200; ++i) {
    db::insert_oauth_client(pool, "u" + std::to_string(i), std::nullopt, "[]", std::nullopt, std::nullopt);
  }
  int asked = 0;
  const auto after_one_batch = [&] { return ++asked > 1; };
  const auto deleted = db::delete_unused_oauth_clients(pool, db::now_unix() + 10, 0, after_one_batch);
  EXPECT_GT(deleted, 0u);
  EXPECT_LT(deleted, 1202u);
  EXPECT_EQ(db::delete_unused_oauth_clients(pool, db::now_unix() + 10, 0, [] { return true; }), 0u);
  EXPECT_EQ(db::delete_unused_oauth_clients(pool, db::now_unix() + 10, 0) + deleted, 1202u);
}

TEST_F(Store, RefreshTokenRevocationIsConditional) {
  refresh("r", kNow);
  EXPECT_EQ(db::get_valid_refresh_token(pool, "r", kNow)->client_id, "client-a");
  EXPECT_FALSE(db::get_valid_refresh_token(pool, "r", kNow + 1));
  EXPECT_TRUE(db::revoke_refresh_token(pool, "r"));
  EXPECT_FALSE(db::revoke_refresh_token(pool, "r"));
  EXPECT_FALSE(db::revoke_refresh_token(pool, "nobody"));
  EXPECT_FALSE(db::get_valid_refresh_token(pool, "r", kNow));
}

TEST_F(Store, RotationRevokesALiveTokenOfItsClientOnce) {
  refresh("r", kNow);
  auto wrong = db::rotate_refresh_token(pool, "r", "client-b", kNow);
  EXPECT_EQ(wrong.outcome, Outcome::wrong_client);
  EXPECT_TRUE(db::get_valid_refresh_token(pool, "r", kNow));  // stays live

  auto first = db::rotate_refresh_token(pool, "r", "client-a", kNow);
  EXPECT_EQ(first.outcome, Outcome::rotated);
  ASSERT_TRUE(first.token);
  EXPECT_EQ(first.token->user_id, user);
  EXPECT_FALSE(first.token->revoked);
  EXPECT_FALSE(db::get_valid_refresh_token(pool, "r", kNow));

  refresh("stale", kNow - 1);
  EXPECT_EQ(db::rotate_refresh_token(pool, "stale", "client-a", kNow).outcome, Outcome::invalid);
  EXPECT_EQ(db::rotate_refresh_token(pool, "nobody", "client-a", kNow).outcome, Outcome::invalid);
}

TEST_F(Store, RotationIssuesTheSuccessorPairInTheSameTransaction) {
  refresh("r", kNow + 100);
  const db::TokenPair pair{"a-new", "mcp", kNow + 10, "r-new", kNow + 1000};
  auto rotated = db::rotate_refresh_token(pool, "r", "client-a", kNow, pair);
  EXPECT_EQ(rotated.outcome, Outcome::rotated);
  EXPECT_EQ(rotated.user_status, "active");
  EXPECT_EQ(db::get_valid_access_token(pool, "a-new", kNow),
            (db::AccessToken{"a-new", "client-a", user, "mcp", kNow + 10, false}));
  EXPECT_EQ(db::get_valid_refresh_token(pool, "r-new", kNow)->rotated_from, "r");

  // A successor that cannot be stored undoes the rotation: the old token stays live.
  refresh("r2", kNow + 100);
  EXPECT_THAT(chain_of([&] { db::rotate_refresh_token(pool, "r2", "client-a", kNow, pair); }),
              ElementsAre("issuing rotated token pair", HasSubstr("UNIQUE constraint failed")));
  EXPECT_TRUE(db::get_valid_refresh_token(pool, "r2", kNow));
  EXPECT_EQ(db::rotate_refresh_token(pool, "r2", "client-a", kNow).outcome, Outcome::rotated);
}

TEST_F(Store, TheBearerCheckSeesTheUsersStatus) {
  access("a1", kNow + 10);
  EXPECT_EQ(db::get_valid_access_token_with_status(pool, "a1", kNow)->user_status, "active");
  db::disable_user_and_revoke_tokens(pool, user);
  EXPECT_FALSE(db::get_valid_access_token_with_status(pool, "a1", kNow));
  access("a2", kNow + 10);  // issued by a request that raced the disable
  auto late = db::get_valid_access_token_with_status(pool, "a2", kNow);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->user_status, "disabled");
  EXPECT_EQ(late->token.token_hash, "a2");
}

TEST_F(Store, ReusingARotatedRefreshTokenRevokesItsWholeFamily) {
  refresh("a", kNow + 100);
  ASSERT_EQ(db::rotate_refresh_token(pool, "a", "client-a", kNow).outcome, Outcome::rotated);
  refresh("b", kNow + 100, "a");
  ASSERT_EQ(db::rotate_refresh_token(pool, "b", "client-a", kNow).outcome, Outcome::rotated);
  refresh("c", kNow + 100, "b");
  refresh("unrelated", kNow + 100);

  // An attacker replays "a" later; the client's current token "c" dies with it.
  EXPECT_EQ(db::rotate_refresh_token(pool, "a", "client-a", kNow + 31).outcome, Outcome::reused);
  EXPECT_FALSE(db::get_valid_refresh_token(pool, "c", kNow));
  EXPECT_TRUE(db::get_valid_refresh_token(pool, "unrelated", kNow));

  // Replaying a middle link reaches both ends.
  refresh("x", kNow + 100);
  refresh("y", kNow + 100, "x");
  ASSERT_TRUE(db::revoke_refresh_token(pool, "x"));
  ASSERT_TRUE(db::revoke_refresh_token(pool, "y"));
  refresh("z", kNow + 100, "y");
  EXPECT_EQ(db::revoke_refresh_token_family(pool, "y"), 1u);
  EXPECT_FALSE(db::get_valid_refresh_token(pool, "z", kNow));
}

TEST_F(Store, ReusingARotatedRefreshTokenAlsoRevokesTheAccessTokensOfItsFamily) {
  // The first pair comes from the code exchange, the others from rotations.
  db::insert_token_pair(pool, "client-a", user, {"a0", "mcp", kNow + 10, "r0", kNow + 100});
  ASSERT_EQ(db::rotate_refresh_token(pool, "r0", "client-a", kNow, {"a1", "mcp", kNow + 10, "r1", kNow + 100})
                .outcome,
            Outcome::rotated);
  ASSERT_EQ(db::rotate_refresh_token(pool, "r1", "client-a", kNow, {"a2", "mcp", kNow + 10, "r2", kNow + 100})
                .outcome,
            Outcome::rotated);
  db::insert_token_pair(pool, "client-a", user, {"other-a", "mcp", kNow + 10, "other-r", kNow + 100});
  access("alone", kNow + 10);
  for (const char* live : {"a0", "a1", "a2"})
    ASSERT_TRUE(db::get_valid_access_token(pool, live, kNow)) << live;
  EXPECT_EQ(db::get_valid_refresh_token(pool, "r0", kNow), std::nullopt);
  EXPECT_EQ(db::get_valid_refresh_token(pool, "other-r", kNow)->rotated_from, std::nullopt);

  // An attacker replays "r0": every token of the chain dies, the client's
  // current access token included; another sign-in of the same user and
  // client keeps its tokens.
  EXPECT_EQ(db::rotate_refresh_token(pool, "r0", "client-a", kNow + 31).outcome, Outcome::reused);
  for (const char* dead : {"a0", "a1", "a2"}) {
    EXPECT_FALSE(db::get_valid_access_token(pool, dead, kNow)) << dead;
    EXPECT_FALSE(db::get_valid_access_token_with_status(pool, dead, kNow)) << dead;
  }
  EXPECT_FALSE(db::get_valid_refresh_token(pool, "r2", kNow));
  EXPECT_TRUE(db::get_valid_access_token(pool, "other-a", kNow));
  EXPECT_TRUE(db::get_valid_refresh_token(pool, "other-r", kNow));
  EXPECT_TRUE(db::get_valid_access_token(pool, "alone", kNow));
}

// A client that lost the answer to its refresh sends the same token again,
// and requests can race: within 30 seconds of the rotation that is refused
// alone; later it is a reuse.
TEST_F(Store, ARefreshTokenPresentedAgainWithinThirtySecondsIsARetryThatRevokesNothing) {
  const std::pair<std::int64_t, Outcome> cases[] = {
      {0, Outcome::retried}, {30, Outcome::retried}, {31, Outcome::reused}};
  int serial = 0;
  for (const auto& [after, outcome] : cases) {
    SCOPED_TRACE(after);
    const std::string id = std::to_string(++serial);
    db::insert_token_pair(pool, "client-a", user, {"a" + id, "mcp", kNow + 100, "r" + id, kNow + 100});
    ASSERT_EQ(db::rotate_refresh_token(pool, "r" + id, "client-a", kNow,
                                       {"next-a" + id, "mcp", kNow + 100, "next-r" + id, kNow + 100})
                  .outcome,
              Outcome::rotated);
    EXPECT_EQ(db::rotate_refresh_token(pool, "r" + id, "client-a", kNow + after).outcome, outcome);
    const bool live = outcome == Outcome::retried;
    EXPECT_EQ(db::get_valid_refresh_token(pool, "next-r" + id, kNow).has_value(), live);
    EXPECT_EQ(db::get_valid_access_token(pool, "next-a" + id, kNow).has_value(), live);
  }
  // A token revoked otherwise (not by a rotation) is never a retry.
  refresh("revoked", kNow + 100);
  ASSERT_TRUE(db::revoke_refresh_token(pool, "revoked"));
  EXPECT_EQ(db::rotate_refresh_token(pool, "revoked", "client-a", kNow).outcome, Outcome::reused);
}

// A client that lost the answer to its refresh presents the old token again.
// While the successor has never been used, within 30 seconds of the
// rotation, by the token's own client, the retry gets the successor as kept
// (its ciphertext) with a new access token in the successor's family. Once
// the successor has been used, the old token from its client is a reuse,
// however soon. Another client presenting it is refused alone, at any age.
// Every other case is refused alone within the window, and is a reuse
// after it.
TEST_F(Store, ARetryGetsTheKeptSuccessorAgainOnlyWhileItIsUnused) {
  const db::Bytes kept{1, 2, 3};
  struct Case {
    const char* what;
    bool keep;                                          // the rotation kept its successor
    std::function<void(const std::string&)> meanwhile;  // given the successor's hash
    const char* client;
    std::int64_t after;
    Outcome outcome;
  };
  const auto nothing = [](const std::string&) {};
  const auto successor_used = [&](const std::string& r1) {
    ASSERT_EQ(db::rotate_refresh_token(pool, r1, "client-a", kNow + 1,
                                       {r1 + "-a2", "mcp", kNow + 100, r1 + "-r2", kNow + 100}, kept)
                  .outcome,
              Outcome::rotated);
  };
  const auto successor_revoked = [&](const std::string& r1) {
    ASSERT_TRUE(db::revoke_refresh_token(pool, r1));
  };
  const Case cases[] = {
      {"at once", true, nothing, "client-a", 0, Outcome::reissued},
      {"at the window's last second", true, nothing, "client-a", 30, Outcome::reissued},
      {"past the window", true, nothing, "client-a", 31, Outcome::reused},
      {"after the successor was used", true, successor_used, "client-a", 2, Outcome::reused},
      {"at once after the successor was used", true, successor_used, "client-a", 0, Outcome::reused},
      {"past the window after the successor was used", true, successor_used, "client-a", 31, Outcome::reused},
      {"after the successor was revoked", true, successor_revoked, "client-a", 2, Outcome::retried},
      {"by another client", true, nothing, "client-b", 2, Outcome::revoked_other_client},
      {"by another client after the successor was used", true, successor_used, "client-b", 2,
       Outcome::revoked_other_client},
      {"by another client past the window", true, nothing, "client-b", 31, Outcome::revoked_other_client},
      {"by another client past the window after the successor was used", true, successor_used, "client-b", 31,
       Outcome::revoked_other_client},
      {"by another client a day later, of a rotation that kept nothing", false, nothing, "client-b", 86'400,
       Outcome::revoked_other_client},
      {"of a rotation that kept nothing", false, nothing, "client-a", 2, Outcome::retried},
      {"of a rotation that kept nothing, its successor used", false, successor_used, "client-a", 2,
       Outcome::reused},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++serial);
    const std::string r0 = "r0-" + id, r1 = "r1-" + id, again = "again-" + id;
    db::insert_token_pair(pool, "client-a", user, {"a0-" + id, "mcp", kNow + 100, r0, kNow + 100});
    ASSERT_EQ(
        db::rotate_refresh_token(pool, r0, "client-a", kNow, {"a1-" + id, "mcp", kNow + 100, r1, kNow + 100},
                                 c.keep ? std::optional(kept) : std::nullopt)
            .outcome,
        Outcome::rotated);
    c.meanwhile(r1);
    const auto seen =
        db::rotate_refresh_token(pool, r0, c.client, kNow + c.after,
                                 {again, "mcp", kNow + 100, "unused-" + id, kNow + 100}, db::Bytes{9});
    EXPECT_EQ(seen.outcome, c.outcome);
    const bool reissued = c.outcome == Outcome::reissued;
    EXPECT_EQ(seen.successor_enc, reissued ? std::optional(kept) : std::nullopt);
    EXPECT_EQ(db::get_valid_access_token(pool, again, kNow).has_value(), reissued);
    // A retry never stores a successor of its own.
    EXPECT_FALSE(db::get_valid_refresh_token(pool, "unused-" + id, kNow));
    // The first answer's access token stays as valid as its family.
    EXPECT_EQ(db::get_valid_access_token(pool, "a1-" + id, kNow).has_value(), c.outcome != Outcome::reused);
    if (reissued) {
      EXPECT_TRUE(db::get_valid_refresh_token(pool, r1, kNow));
      db::revoke_refresh_token_family(pool, r1);
      EXPECT_FALSE(db::get_valid_access_token(pool, again, kNow)) << "outside the successor's family";
    }
  }
  // A disabled user's retry gets nothing, and is no reuse.
  db::insert_token_pair(pool, "client-a", user, {"a0-x", "mcp", kNow + 100, "r0-x", kNow + 100});
  ASSERT_EQ(db::rotate_refresh_token(pool, "r0-x", "client-a", kNow,
                                     {"a1-x", "mcp", kNow + 100, "r1-x", kNow + 100}, kept)
                .outcome,
            Outcome::rotated);
  db::disable_user_and_revoke_tokens(pool, user);
  const auto disabled = db::rotate_refresh_token(pool, "r0-x", "client-a", kNow + 1,
                                                 {"again-x", "mcp", kNow + 100, "u-x", kNow + 100});
  EXPECT_EQ(disabled.outcome, Outcome::user_disabled);
  EXPECT_FALSE(db::get_valid_access_token_with_status(pool, "again-x", kNow));
}

// A thief holding a copy of r0 rotates it and, at once, its successor; the
// client presents r0 five seconds later. Only a copy of r0 can come back
// after its successor was used: every token of the family is revoked, the
// thief's newest pair included, and the family's tokens presented later are
// refused.
TEST_F(Store, ARefreshTokenPresentedAfterItsSuccessorWasUsedRevokesItsFamilyAtOnce) {
  db::insert_token_pair(pool, "client-a", user, {"a0", "mcp", kNow + 100, "r0", kNow + 100});
  db::insert_token_pair(pool, "client-a", user, {"other-a", "mcp", kNow + 100, "other-r", kNow + 100});
  ASSERT_EQ(db::rotate_refresh_token(pool, "r0", "client-a", kNow,
                                     {"a1", "mcp", kNow + 100, "r1", kNow + 100}, db::Bytes{1})
                .outcome,
            Outcome::rotated);
  ASSERT_EQ(db::rotate_refresh_token(pool, "r1", "client-a", kNow,
                                     {"a2", "mcp", kNow + 100, "r2", kNow + 100}, db::Bytes{2})
                .outcome,
            Outcome::rotated);

  const auto seen = db::rotate_refresh_token(pool, "r0", "client-a", kNow + 5,
                                             {"a3", "mcp", kNow + 100, "r3", kNow + 100}, db::Bytes{3});
  EXPECT_EQ(seen.outcome, Outcome::reused);
  EXPECT_EQ(seen.successor_enc, std::nullopt);
  for (const char* dead : {"a0", "a1", "a2", "a3"})
    EXPECT_FALSE(db::get_valid_access_token(pool, dead, kNow)) << dead;
  for (const char* dead : {"r1", "r2", "r3"})
    EXPECT_FALSE(db::get_valid_refresh_token(pool, dead, kNow)) << dead;
  EXPECT_FALSE(db::is_refresh_token_redeemable(pool, "r1", kNow + 5));
  EXPECT_TRUE(db::get_valid_access_token(pool, "other-a", kNow));
  EXPECT_TRUE(db::get_valid_refresh_token(pool, "other-r", kNow));

  // Neither the thief's newest token (a reuse now) nor the one before it
  // (rotated moments ago, its successor revoked unused: refused alone)
  // gives a pair.
  EXPECT_EQ(
      db::rotate_refresh_token(pool, "r2", "client-a", kNow + 6, {"a4", "mcp", kNow + 100, "r4", kNow + 100})
          .outcome,
      Outcome::reused);
  EXPECT_EQ(
      db::rotate_refresh_token(pool, "r1", "client-a", kNow + 6, {"a5", "mcp", kNow + 100, "r5", kNow + 100})
          .outcome,
      Outcome::retried);
  for (const char* none : {"a4", "a5"}) EXPECT_FALSE(db::get_valid_access_token(pool, none, kNow)) << none;
}

// The kept successor is a live secret: it stays only while it can serve a
// retry. Its successor's rotation, a revocation of its family or of its
// user, and housekeeping past the window each forget it, and only a token
// whose successor is kept (or a live one) counts as a refresh that may
// succeed.
TEST_F(Store, AKeptSuccessorIsForgottenOnceItCanServeNoRetry) {
  const db::Bytes kept{7};
  auto rotated_pair = [&](const std::string& id) {
    db::insert_token_pair(pool, "client-a", user, {"a0-" + id, "mcp", kNow + 100, "r0-" + id, kNow + 100});
    EXPECT_EQ(db::rotate_refresh_token(pool, "r0-" + id, "client-a", kNow,
                                       {"a1-" + id, "mcp", kNow + 100, "r1-" + id, kNow + 100}, kept)
                  .outcome,
              Outcome::rotated);
  };
  rotated_pair("kept");
  EXPECT_TRUE(db::is_refresh_token_redeemable(pool, "r0-kept", kNow + 30));
  EXPECT_FALSE(db::is_refresh_token_redeemable(pool, "r0-kept", kNow + 31));
  EXPECT_TRUE(db::is_refresh_token_redeemable(pool, "r1-kept", kNow + 100));
  EXPECT_FALSE(db::is_refresh_token_redeemable(pool, "r1-kept", kNow + 101));
  EXPECT_FALSE(db::is_refresh_token_redeemable(pool, "unknown", kNow));

  struct Case {
    const char* what;
    std::function<void(const std::string&)> forget;
  };
  const Case cases[] = {
      {"its successor rotates",
       [&](const std::string& id) {
         db::rotate_refresh_token(pool, "r1-" + id, "client-a", kNow + 1,
                                  {"a2-" + id, "mcp", kNow + 100, "r2-" + id, kNow + 100});
       }},
      {"its family is revoked",
       [&](const std::string& id) { db::revoke_refresh_token_family(pool, "r1-" + id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = c.what;
    rotated_pair(id);
    c.forget(id);
    EXPECT_FALSE(db::is_refresh_token_redeemable(pool, "r0-" + id, kNow + 1));
  }
  // Housekeeping within the window keeps it; past the window it forgets.
  db::housekeep(pool, db::HousekeepingRules{}, kNow + 30);
  EXPECT_TRUE(db::is_refresh_token_redeemable(pool, "r0-kept", kNow + 30));
  db::housekeep(pool, db::HousekeepingRules{}, kNow + 31);
  EXPECT_EQ(db::forget_kept_successors(pool, kNow + 1000), 0u);

  rotated_pair("disabled");
  db::disable_user_and_revoke_tokens(pool, user);
  EXPECT_EQ(db::forget_kept_successors(pool, kNow + 1000), 0u);
}

// The disable revoked every token of the user: one that comes back after it,
// rotated before or not, recent or not, is the client of a disabled user
// refreshing, and is told apart from a reuse (which would revoke again).
TEST_F(Store, ARevokedTokenOfADisabledUserIsNoReuse) {
  db::insert_token_pair(pool, "client-a", user, {"a1", "mcp", kNow + 100, "r1", kNow + 100});
  ASSERT_EQ(
      db::rotate_refresh_token(pool, "r1", "client-a", kNow, {"a2", "mcp", kNow + 100, "r2", kNow + 100})
          .outcome,
      Outcome::rotated);
  db::disable_user_and_revoke_tokens(pool, user);
  for (const auto& [token, at] : {std::pair{"r2", kNow}, std::pair{"r1", kNow}, std::pair{"r1", kNow + 31}}) {
    SCOPED_TRACE(std::string(token) + " at +" + std::to_string(at - kNow));
    const auto seen = db::rotate_refresh_token(pool, token, "client-a", at);
    EXPECT_EQ(seen.outcome, Outcome::user_disabled);
    ASSERT_TRUE(seen.user);
    EXPECT_EQ(seen.user->display_name, "Alice");
    EXPECT_EQ(seen.token->token_hash, token);
  }
}

TEST_F(Store, ACodeRedeemedTwiceRevokesWhatItGave) {
  using Redeemed = db::CodeRedemption::Outcome;
  code("c1", kNow);
  EXPECT_EQ(
      db::redeem_authorization_code(pool, "c1", kNow, {"a1", "mcp", kNow + 10, "r1", kNow + 100}).outcome,
      Redeemed::redeemed);
  EXPECT_TRUE(db::get_authorization_code(pool, "c1")->used);
  ASSERT_EQ(db::rotate_refresh_token(pool, "r1", "client-a", kNow, {"a2", "mcp", kNow + 10, "r2", kNow + 100},
                                     db::Bytes{1})
                .outcome,
            Outcome::rotated);
  // The rotation's answer was lost: its retry got the successor again.
  ASSERT_EQ(
      db::rotate_refresh_token(pool, "r1", "client-a", kNow + 1, {"a3", "mcp", kNow + 10, "r3", kNow + 100})
          .outcome,
      Outcome::reissued);
  db::insert_token_pair(pool, "client-a", user, {"other-a", "mcp", kNow + 10, "other-r", kNow + 100});

  // Again: refused, and the pair with everything it rotated into is revoked.
  EXPECT_EQ(db::redeem_authorization_code(pool, "c1", kNow, {"x", "mcp", kNow + 10, "y", kNow + 100}).outcome,
            Redeemed::reused);
  for (const char* dead : {"a1", "a2", "a3", "x"})
    EXPECT_FALSE(db::get_valid_access_token(pool, dead, kNow)) << dead;
  EXPECT_FALSE(db::get_valid_refresh_token(pool, "r2", kNow));
  EXPECT_TRUE(db::get_valid_access_token(pool, "other-a", kNow));

  code("stale", kNow - 1);
  EXPECT_EQ(
      db::redeem_authorization_code(pool, "stale", kNow, {"s", "mcp", kNow + 10, "t", kNow + 100}).outcome,
      Redeemed::expired);
  EXPECT_FALSE(db::get_valid_access_token(pool, "s", kNow));

  // A disabled user's code is spent and gives nothing.
  code("c2", kNow);
  db::disable_user_and_revoke_tokens(pool, user);
  code("c3", kNow);
  EXPECT_EQ(db::redeem_authorization_code(pool, "c3", kNow, {"d", "mcp", kNow + 10, "e", kNow + 100}).outcome,
            Redeemed::user_inactive);
  EXPECT_TRUE(db::get_authorization_code(pool, "c3")->used);
  EXPECT_FALSE(db::get_valid_access_token(pool, "d", kNow));
}

TEST_F(Store, AFailedPairLeavesNeitherToken) {
  db::insert_token_pair(pool, "client-a", user, {"a", "mcp", kNow + 10, "r", kNow + 100});
  EXPECT_THAT(chain_of([&] {
                db::insert_token_pair(pool, "client-a", user, {"b", "mcp", kNow + 10, "r", kNow + 100});
              }),
              ElementsAre("issuing token pair", HasSubstr("UNIQUE constraint failed")));
  EXPECT_FALSE(db::get_valid_access_token(pool, "b", kNow));
}

TEST_F(Store, SettingsAreSortedByKeyAndReplaced) {
  db::set_setting(pool, "b", "1");
  db::set_setting(pool, "a", "2");
  db::set_setting(pool, "b", "3");
  db::set_setting(pool, "B", "4");
  EXPECT_THAT(db::list_settings(pool),
              ElementsAre(db::Setting{"B", "4"}, db::Setting{"a", "2"}, db::Setting{"b", "3"}));
}

TEST_F(Store, AllowlistMatchesExactly) {
  db::add_allowlist_entry(pool, "Alice", "cli:root");
  db::add_allowlist_entry(pool, " bob ", std::nullopt);
  EXPECT_TRUE(db::is_allowlisted(pool, "Alice"));
  EXPECT_FALSE(db::is_allowlisted(pool, "alice"));
  EXPECT_FALSE(db::is_allowlisted(pool, "bob"));
  EXPECT_TRUE(db::is_allowlisted(pool, " bob "));
  EXPECT_FALSE(db::remove_allowlist_entry(pool, "alice"));  // not there: no error, touches "Alice" not
  EXPECT_TRUE(db::is_allowlisted(pool, "Alice"));
  EXPECT_TRUE(db::remove_allowlist_entry(pool, "Alice"));
  EXPECT_FALSE(db::is_allowlisted(pool, "Alice"));
  EXPECT_EQ(db::list_allowlist(pool).size(), 1u);
}

TEST(StoreFile, AddingAnAllowlistEntryAgainKeepsItsFirstTime) {
  TempDir tmp;
  auto file = tmp / "state.db";
  auto pool = db::open("sqlite://" + file.string());
  db::add_allowlist_entry(pool, "alice", "cli:one");
  db::add_allowlist_entry(pool, "newer", "cli:one");
  {
    SQLite::Database d(file.string(), SQLite::OPEN_READWRITE);
    d.exec("UPDATE allowlist SET created_at = 100 WHERE hub_login_or_email = 'alice'");
  }
  db::add_allowlist_entry(pool, "alice", std::nullopt);
  auto rows = db::list_allowlist(pool);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].hub_login_or_email, "newer");  // newest first
  EXPECT_EQ(rows[1], (db::AllowlistEntry{"alice", std::nullopt, 100}));
}

TEST(StoreFile, ARowThatDoesNotFitItsRecordFailsWithTheOperationsContext) {
  TempDir tmp;
  auto file = tmp / "state.db";
  auto pool = db::open("sqlite://" + file.string());
  {
    SQLite::Database d(file.string(), SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO settings (key, value) VALUES ('k', X'00')");
  }
  auto chain = chain_of([&] { db::list_settings(pool); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "listing settings");
  EXPECT_THAT(chain[1], HasSubstr("\"value\": mismatched types"));
}

}  // namespace
