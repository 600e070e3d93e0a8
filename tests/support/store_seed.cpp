/*
 * Seeds the state store for tests in two ways. seed_user goes through the service's own store
 * calls on a pooled connection. The two bulk seeders open the database file directly and insert
 * rows with one prepared statement inside a single transaction. seed_user registers the shared
 * client on first use, stores the user's Hub tokens, then issues a bearer token whose hash is what
 * gets stored, so only the returned SeededUser holds the plain bearer.
 */
#include "support/store_seed.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "common/sha256.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/hub_client.hpp"

namespace velmora::testing {

namespace db = velmora_mcp::db;
namespace crypto = velmora_mcp::crypto;

namespace {
constexpr const char* kClientId = "seeded-client";
}

SeededUser seed_user(const db::Pool& pool, const crypto::Crypto& cipher, const SeedUser& user) {
  // Checked first because insert_oauth_client fails on an existing client_id, so a second seeded
  // user reuses the client the first one registered.
  if (!db::get_oauth_client(pool, kClientId)) {
    db::insert_oauth_client(pool, kClientId, std::nullopt, R"(["http://127.0.0.1/callback"])",
                            "Seeded client", std::nullopt);
  }
  const std::int64_t now = db::now_unix();
  const db::User row = db::upsert_user(pool, user.hub_user_id, user.email, user.hub_user_id, false);
  velmora_mcp::web::oauth_hub::HubTokens hub;
  hub.access_token = user.hub_access_token;
  // The Hub refresh token is built from the Hub user id, so each seeded user gets a distinct one.
  hub.refresh_token = "refresh-" + user.hub_user_id;
  hub.expires_at = now + user.hub_expires_in;
  hub.scope = "0-0-0-0-0 offline_access";
  velmora_mcp::web::oauth_hub::store_hub_tokens(pool, cipher, row.id, hub);
  SeededUser seeded{row.id, crypto::generate_token()};
  // Only the SHA-256 hex of the bearer is stored, so the plain token kept in `seeded` is the one
  // copy a test can send.
  db::insert_access_token(pool, velmora::hash::sha256_hex(seeded.bearer), kClientId, row.id, std::nullopt,
                          now + user.bearer_expires_in);
  return seeded;
}

void seed_unused_clients(const std::filesystem::path& database, int count, std::int64_t created_at,
                         int first) {
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db);
  SQLite::Statement client(db,
                           "INSERT INTO oauth_clients (client_id, redirect_uris, created_at) "
                           "VALUES (?, '[\"http://127.0.0.1/cb\"]', ?)");
  // With first = 10 and count = 3 this inserts unused-10, unused-11 and unused-12.
  for (int i = first; i < first + count; ++i) {
    client.bind(1, "unused-" + std::to_string(i));
    client.bind(2, created_at);
    client.exec();
    // reset lets the same prepared statement run again with the next bindings.
    client.reset();
  }
  tx.commit();
}

void seed_spent_sign_in_states(const std::filesystem::path& database, int count, std::int64_t expires_at) {
  // The service may be running, its housekeeping writing.
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE, 5000);
  SQLite::Transaction tx(db);
  SQLite::Statement spent(db, "INSERT INTO spent_sign_in_states (state_hash, expires_at) VALUES (?, ?)");
  for (int i = 0; i < count; ++i) {
    // Each state mixes expires_at and the index, so calls with different expires_at give different
    // states.
    spent.bind(1,
               velmora::hash::sha256_hex("seeded-" + std::to_string(expires_at) + "-" + std::to_string(i)));
    spent.bind(2, expires_at);
    spent.exec();
    spent.reset();
  }
  tx.commit();
}

}  // namespace velmora::testing
