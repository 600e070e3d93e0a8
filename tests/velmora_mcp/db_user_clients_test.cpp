// A user holds grants in at most 64 clients: a code issued for one more
// evicts the user's least recently used client (latest code, exchange,
// refresh or retried refresh), taking only that user's grants from a client
// others hold grants in; a store an older version left over the bound is
// brought under it when it is opened.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "velmora_mcp/db/migrate.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace {

namespace db = velmora_mcp::db;
using velmora::testing::TempDir;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint64_t kBound = 64;

// Ann and Bob and their clients' grants, each step as the routes take it.
// Every step happens in the same second: the order of grants alone decides.
struct Grants {
  db::Pool pool;
  std::int64_t ann = 0;
  std::int64_t bob = 0;
  std::map<std::pair<std::int64_t, std::string>, std::string> refresh_token;  // the live one
  std::uint64_t evicted = 0;
  int serial = 0;

  explicit Grants(db::Pool store) : pool(std::move(store)) {
    ann = db::upsert_user(pool, "hub-ann", std::nullopt, std::nullopt, false).id;
    bob = db::upsert_user(pool, "hub-bob", std::nullopt, std::nullopt, false).id;
  }

  std::string next(const char* kind) { return fmt::format("{}-{}", kind, ++serial); }

  // A consent: a code issued for the client (registered on its first one).
  std::string consent(std::int64_t user, const std::string& client) {
    if (!db::get_oauth_client(pool, client)) {
      db::insert_oauth_client(pool, client, std::nullopt, "[]", std::nullopt, std::nullopt);
    }
    const std::string code = next("code");
    evicted += db::insert_authorization_code(pool, code, client, user, "http://127.0.0.1/cb", "chal",
                                             std::nullopt, kNow + 600, kBound);
    return code;
  }
  db::TokenPair new_pair() {
    return {next("access"), std::nullopt, kNow + 3600, next("refresh"), kNow + 86400};
  }
  // A consent and the exchange of its code.
  void sign_in(std::int64_t user, const std::string& client) {
    const std::string code = consent(user, client);
    const auto pair = new_pair();
    ASSERT_EQ(db::redeem_authorization_code(pool, code, kNow, pair).outcome,
              db::CodeRedemption::Outcome::redeemed);
    refresh_token[{user, client}] = pair.refresh_hash;
  }
  void refresh(std::int64_t user, const std::string& client) {
    const auto pair = new_pair();
    ASSERT_EQ(db::rotate_refresh_token(pool, refresh_token[{user, client}], client, kNow, pair).outcome,
              db::RefreshRotation::Outcome::rotated);
    refresh_token[{user, client}] = pair.refresh_hash;
  }
  // A refresh whose answer is lost: its successor is kept for the retry.
  // Returns the token it rotated.
  std::string refresh_answer_lost(std::int64_t user, const std::string& client) {
    const std::string old = refresh_token[{user, client}];
    const auto pair = new_pair();
    EXPECT_EQ(db::rotate_refresh_token(pool, old, client, kNow, pair, db::Bytes{1}).outcome,
              db::RefreshRotation::Outcome::rotated);
    refresh_token[{user, client}] = pair.refresh_hash;
    return old;
  }
  // The retry of that refresh, which gets the kept successor again.
  void retry_refresh(const std::string& client, const std::string& old) {
    EXPECT_EQ(db::rotate_refresh_token(pool, old, client, kNow, new_pair()).outcome,
              db::RefreshRotation::Outcome::reissued);
  }
  bool holds(std::int64_t user, const std::string& client) {
    return db::get_valid_refresh_token(pool, refresh_token[{user, client}], kNow).has_value();
  }
};

std::string client(int n) {
  return fmt::format("c{:02}", n);
}

TEST(UserClients, ACodeForAUsersSixtyFifthClientEvictsTheLeastRecentlyUsedOne) {
  struct Case {
    const char* name;
    std::function<void(Grants&)> then;  // after Ann signed in to c00..c63, in that order
    std::uint64_t evicted;
    std::set<std::string> lost;  // Ann's clients whose grants are gone
    std::set<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {"sixty-four clients keep every grant, a known one signing in again",
       [](Grants& g) { g.sign_in(g.ann, client(0)); },
       0,
       {},
       {}},
      {"the sixty-fifth evicts the least recently used",
       [](Grants& g) { g.sign_in(g.ann, client(64)); },
       1,
       {client(0)},
       {client(0)}},
      {"a refresh makes a client recent",
       [](Grants& g) {
         g.refresh(g.ann, client(0));
         g.sign_in(g.ann, client(64));
       },
       1,
       {client(1)},
       {client(1)}},
      {"a retried refresh given its kept successor makes a client recent",
       [](Grants& g) {
         const std::string old = g.refresh_answer_lost(g.ann, client(0));
         for (int i = 1; i < 64; ++i) g.consent(g.ann, client(i));
         g.retry_refresh(client(0), old);
         g.sign_in(g.ann, client(64));
       },
       1,
       {client(1)},
       {client(1)}},
      {"a new code makes a client recent",
       [](Grants& g) {
         g.consent(g.ann, client(0));
         g.sign_in(g.ann, client(64));
       },
       1,
       {client(1)},
       {client(1)}},
      {"a client Bob holds grants in loses Ann's alone, and Bob's stay",
       [](Grants& g) {
         g.sign_in(g.bob, client(0));
         g.sign_in(g.bob, "bob-only");
         g.sign_in(g.ann, client(64));
         EXPECT_TRUE(g.holds(g.bob, client(0)));
         EXPECT_TRUE(g.holds(g.bob, "bob-only"));
       },
       1,
       {client(0)},
       {}},
      {"each client past the bound evicts one more",
       [](Grants& g) {
         g.sign_in(g.ann, client(64));
         g.refresh(g.ann, client(1));
         g.sign_in(g.ann, client(65));
       },
       2,
       {client(0), client(2)},
       {client(0), client(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grants g(db::open("sqlite::memory:"));
    for (int i = 0; i < 64; ++i) g.sign_in(g.ann, client(i));
    ASSERT_EQ(g.evicted, 0u);
    c.then(g);
    EXPECT_EQ(g.evicted, c.evicted);
    for (int i = 0; i < 66; ++i) {
      if (!g.refresh_token.contains({g.ann, client(i)})) continue;
      EXPECT_EQ(g.holds(g.ann, client(i)), !c.lost.contains(client(i))) << client(i);
      EXPECT_EQ(db::get_oauth_client(g.pool, client(i)).has_value(), !c.deleted.contains(client(i)))
          << client(i);
    }
  }
}

// A store left by the version before the bound: Ann holds grants in 70
// clients, refreshed in turn from c00 on, but c00 got a code after c06's
// refresh; Bob holds grants in c01 and one of his own. Opened, it keeps
// Ann's 64 most recent: c01 stays with Bob's grants, c02 to c06 go. The
// order of her clients holds on: her next new client evicts c00.
TEST(UserClients, AStoreOverTheBoundIsTrimmedWhenOpened) {
  TempDir dir;
  const auto file = dir / "state.db";
  {
    auto pool = db::Pool::connect(db::parse_database_url("sqlite://" + file.string()));
    db::Migrator{db::MIGRATOR.migrations.first(5)}.run(pool);
    SQLite::Database d(file.string(), SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO users (id, hub_user_id, created_at) VALUES (1, 'hub-ann', 1), (2, 'hub-bob', 1)");
    for (int i = 0; i < 70; ++i) {
      d.exec(
          fmt::format("INSERT INTO oauth_clients (client_id, redirect_uris, created_at, used) "
                      "VALUES ('{0}', '[]', 1, 1)",
                      client(i)));
      d.exec(
          fmt::format("INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at) "
                      "VALUES ('ann-{0}', '{0}', 1, {1})",
                      client(i), kNow + 2592000 + 100 * i));
    }
    d.exec(fmt::format(
        "INSERT INTO authorization_codes (code_hash, client_id, user_id, redirect_uri, expires_at) "
        "VALUES ('ann-code', 'c00', 1, 'r', {})",
        kNow + 600 + 650));
    d.exec(
        "INSERT INTO oauth_clients (client_id, redirect_uris, created_at, used) VALUES ('bob-only', '[]', 1, "
        "1)");
    for (const char* id : {"c01", "bob-only"}) {
      d.exec(
          fmt::format("INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at) "
                      "VALUES ('bob-{0}', '{0}', 2, {1})",
                      id, kNow));
    }
  }
  Grants g(db::open("sqlite://" + file.string()));
  for (int i = 0; i < 70; ++i) g.refresh_token[{g.ann, client(i)}] = "ann-" + client(i);
  g.refresh_token[{g.bob, client(1)}] = "bob-c01";
  g.refresh_token[{g.bob, "bob-only"}] = "bob-bob-only";
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(g.holds(g.ann, client(i)), i == 0 || i >= 7) << client(i);
    EXPECT_EQ(db::get_oauth_client(g.pool, client(i)).has_value(), i <= 1 || i >= 7) << client(i);
  }
  EXPECT_TRUE(db::get_authorization_code(g.pool, "ann-code"));
  EXPECT_TRUE(g.holds(g.bob, client(1)));
  EXPECT_TRUE(g.holds(g.bob, "bob-only"));

  g.sign_in(g.ann, "c70");
  EXPECT_EQ(g.evicted, 1u);
  EXPECT_FALSE(g.holds(g.ann, client(0)));
  EXPECT_FALSE(db::get_authorization_code(g.pool, "ann-code"));
  EXPECT_TRUE(g.holds(g.ann, client(7)));
}

}  // namespace
