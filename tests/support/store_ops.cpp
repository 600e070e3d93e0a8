/*
 * Stores OAuth state in velmora_mcp::db. It registers clients, consumes authorization codes, and
 * issues, looks up and revokes access and refresh tokens, always matching on hashes. Each
 * operation runs its work inside step under a label. Single statements go through execute on the
 * pool. Work that must land together takes a write lease and an IMMEDIATE transaction, so a token
 * and its grant record commit or roll back as one. Each operation then logs under kTarget.
 */
#include "support/store_ops.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "common/log.hpp"
#include "velmora_mcp/db/connection.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries_internal.hpp"
#include "velmora_mcp/db/statement.hpp"
#include "velmora_mcp/db/user_clients.hpp"

namespace velmora_mcp::db {

using namespace detail;

void insert_oauth_client(const Pool& pool, std::string_view client_id,
                         const std::optional<std::string>& client_secret_hash, std::string_view redirect_uris,
                         const std::optional<std::string>& client_name,
                         const std::optional<std::string>& metadata) {
  step("inserting oauth client", [&] {
    // created_at comes from now_unix() at insertion. Only the client id is logged, never the
    // secret hash.
    execute(pool,
            "INSERT INTO oauth_clients (client_id, client_secret_hash, redirect_uris, "
            "client_name, created_at, metadata) VALUES (?, ?, ?, ?, ?, ?)",
            client_id, client_secret_hash, redirect_uris, client_name, now_unix(), metadata);
  });
  velmora::log::info(kTarget, "db: registered oauth client", {{"client_id", client_id}});
}

// One UPDATE both checks and marks the code, so exactly one caller gets true for a code. A reused,
// unknown or expired code changes 0 rows and gives false. Because the test is expires_at >= now, a
// code with expires_at 1000 can still be consumed at now 1000.
bool consume_authorization_code(const Pool& pool, std::string_view code_hash, std::int64_t now) {
  bool consumed = step("consuming authorization code", [&] {
    return execute(pool,
                   "UPDATE authorization_codes SET used = 1 WHERE code_hash = ? AND used = 0 "
                   "AND expires_at >= ?",
                   code_hash, now) == 1;
  });
  velmora::log::info(kTarget, "db: consume authorization code", {{"consumed", consumed}});
  return consumed;
}

void insert_access_token(const Pool& pool, std::string_view token_hash, std::string_view client_id,
                         std::int64_t user_id, const std::optional<std::string>& scope,
                         std::int64_t expires_at) {
  step("inserting access token", [&] {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    // IMMEDIATE takes SQLite's write lock at BEGIN. If the insert or record_grant throws before
    // commit, the Transaction destructor rolls back both.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    run(db,
        "INSERT INTO access_tokens (token_hash, client_id, user_id, scope, expires_at, "
        "revoked) VALUES (?, ?, ?, ?, ?, 0)",
        token_hash, client_id, user_id, scope, expires_at);
    record_grant(db, user_id, client_id);
    tx.commit();
  });
  velmora::log::info(kTarget, "db: issued access token", {{"client_id", client_id}, {"user_id", user_id}});
}

std::optional<AccessToken> get_valid_access_token(const Pool& pool, std::string_view token_hash,
                                                  std::int64_t now) {
  auto token = step("fetching valid access token", [&] {
    // Revoked or expired rows are not returned, so they yield nullopt just like an unknown hash.
    // Only validity is logged.
    return fetch_optional(pool, read_access_token,
                          "SELECT * FROM access_tokens WHERE token_hash = ? AND revoked = 0 "
                          "AND expires_at >= ?",
                          token_hash, now);
  });
  velmora::log::debug(kTarget, "db: validate access token", {{"valid", token.has_value()}});
  return token;
}

void insert_refresh_token(const Pool& pool, std::string_view token_hash, std::string_view client_id,
                          std::int64_t user_id, std::int64_t expires_at,
                          const std::optional<std::string>& rotated_from) {
  step("inserting refresh token", [&] {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    // The new token is stored with revoked 0, and its grant is recorded in the same transaction.
    run(db,
        "INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at, "
        "rotated_from, revoked) VALUES (?, ?, ?, ?, ?, 0)",
        token_hash, client_id, user_id, expires_at, rotated_from);
    record_grant(db, user_id, client_id);
    tx.commit();
  });
  velmora::log::info(kTarget, "db: issued refresh token", {{"client_id", client_id}, {"user_id", user_id}});
}

std::optional<RefreshToken> get_valid_refresh_token(const Pool& pool, std::string_view token_hash,
                                                    std::int64_t now) {
  auto token = step("fetching valid refresh token", [&] {
    return fetch_optional(pool, read_refresh_token,
                          "SELECT * FROM refresh_tokens WHERE token_hash = ? AND revoked = 0 "
                          "AND expires_at >= ?",
                          token_hash, now);
  });
  velmora::log::debug(kTarget, "db: validate refresh token", {{"valid", token.has_value()}});
  return token;
}

// Returns true only when this call flipped `revoked`. An already revoked or unknown hash gives
// false, and the log line is written either way.
bool revoke_refresh_token(const Pool& pool, std::string_view token_hash) {
  bool revoked = step("revoking refresh token", [&] {
    return execute(pool, "UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ? AND revoked = 0",
                   token_hash) == 1;
  });
  velmora::log::info(kTarget, "db: revoked refresh token");
  return revoked;
}

void insert_token_pair(const Pool& pool, std::string_view client_id, std::int64_t user_id,
                       const TokenPair& pair) {
  // Both tokens of the pair go through insert_pair in one transaction, so neither is stored
  // without the other.
  step("issuing token pair", [&] {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    insert_pair(db, client_id, user_id, pair, std::nullopt);
    tx.commit();
  });
  velmora::log::info(kTarget, "db: issued token pair", {{"client_id", client_id}, {"user_id", user_id}});
}

RefreshRotation rotate_refresh_token(const Pool& pool, std::string_view token_hash,
                                     std::string_view client_id, std::int64_t now) {
  // Delegates to rotate with nullptr and nullopt for its last two arguments.
  return rotate(pool, token_hash, client_id, now, nullptr, std::nullopt);
}

}  // namespace velmora_mcp::db
