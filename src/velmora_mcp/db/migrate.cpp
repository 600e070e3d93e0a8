#include "velmora_mcp/db/migrate.hpp"

#include <openssl/evp.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "common/error.hpp"
#include "velmora_mcp/db/connection.hpp"

namespace velmora_mcp::db {
namespace {

// Version 1. Never edit this text: its checksum is recorded in every database
// it created, and a changed text makes opening those databases fail.
constexpr std::string_view kInitialSchema = R"sql(-- State of the MCP HTTP service.

CREATE TABLE users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    hub_user_id TEXT NOT NULL UNIQUE,
    email TEXT,
    display_name TEXT,
    is_admin INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL
);

CREATE TABLE hub_tokens (
    user_id INTEGER NOT NULL PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    access_token_enc BLOB NOT NULL,
    refresh_token_enc BLOB,
    expires_at INTEGER,
    scope TEXT,
    updated_at INTEGER NOT NULL
);

CREATE TABLE oauth_clients (
    client_id TEXT NOT NULL PRIMARY KEY,
    client_secret_hash TEXT,
    redirect_uris TEXT NOT NULL,
    client_name TEXT,
    created_at INTEGER NOT NULL,
    metadata TEXT
);

CREATE TABLE authorization_codes (
    code_hash TEXT NOT NULL PRIMARY KEY,
    client_id TEXT NOT NULL REFERENCES oauth_clients(client_id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    redirect_uri TEXT NOT NULL,
    code_challenge TEXT,
    scope TEXT,
    expires_at INTEGER NOT NULL,
    used INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE access_tokens (
    token_hash TEXT NOT NULL PRIMARY KEY,
    client_id TEXT NOT NULL REFERENCES oauth_clients(client_id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    scope TEXT,
    expires_at INTEGER NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE refresh_tokens (
    token_hash TEXT NOT NULL PRIMARY KEY,
    client_id TEXT NOT NULL REFERENCES oauth_clients(client_id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL,
    rotated_from TEXT,
    revoked INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE settings (
    key TEXT NOT NULL PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE allowlist (
    hub_login_or_email TEXT NOT NULL PRIMARY KEY,
    added_by TEXT,
    created_at INTEGER NOT NULL
);

CREATE INDEX idx_authorization_codes_expires_at ON authorization_codes(expires_at);
CREATE INDEX idx_access_tokens_expires_at ON access_tokens(expires_at);
CREATE INDEX idx_access_tokens_user_id ON access_tokens(user_id);
CREATE INDEX idx_refresh_tokens_expires_at ON refresh_tokens(expires_at);
CREATE INDEX idx_refresh_tokens_user_id ON refresh_tokens(user_id);
)sql";

// Version 2: an access token names the refresh token issued with it, so that
// a reused refresh token can revoke the access tokens of its family too.
// Tokens issued before have no link (NULL). Never edit this text either.
constexpr std::string_view kAccessTokenFamilyLink =
    R"sql(-- Access tokens belong to the family of the refresh token issued with them.

ALTER TABLE access_tokens ADD COLUMN refresh_token_hash TEXT;

CREATE INDEX idx_access_tokens_refresh_token_hash ON access_tokens(refresh_token_hash);
)sql";

// Version 3: a rotated refresh token records when it was rotated, so that a
// client's retry of one refresh is told apart from a reuse; a code records
// the refresh token issued for it, so that the code presented again revokes
// what it gave. Rows from before have neither (NULL). Never edit this text.
constexpr std::string_view kRotationTimeAndCodeLink =
    R"sql(-- When a refresh token was rotated; the refresh token a code was exchanged for.

ALTER TABLE refresh_tokens ADD COLUMN rotated_at INTEGER;

ALTER TABLE authorization_codes ADD COLUMN refresh_token_hash TEXT;
)sql";

// Version 4: codes and tokens are found by their client, so that the sweep
// of unused clients (and the cascade of a client's deletion) looks up rows
// instead of scanning the tables. Never edit this text.
constexpr std::string_view kClientIndexes =
    R"sql(-- Codes and tokens by client.

CREATE INDEX idx_authorization_codes_client_id ON authorization_codes(client_id);
CREATE INDEX idx_access_tokens_client_id ON access_tokens(client_id);
CREATE INDEX idx_refresh_tokens_client_id ON refresh_tokens(client_id);
)sql";

// Version 5: a client that received a code once is used for good, whether
// or not its codes and tokens are still stored (they are purged some time
// after their expiry, and the client must stay known to its assistant). The
// clients holding a code or token when this runs are marked now; the unused
// ones are found oldest first through their own index, so the bound on them
// is kept without sorting every client (the mark leads the index so that
// counting them reads the index alone). Never edit this text.
constexpr std::string_view kClientUsedMark =
    R"sql(-- Whether a client ever received a code; the unused clients by age.

ALTER TABLE oauth_clients ADD COLUMN used INTEGER NOT NULL DEFAULT 0;

UPDATE oauth_clients SET used = 1
 WHERE EXISTS (SELECT 1 FROM authorization_codes c WHERE c.client_id = oauth_clients.client_id)
    OR EXISTS (SELECT 1 FROM access_tokens a WHERE a.client_id = oauth_clients.client_id)
    OR EXISTS (SELECT 1 FROM refresh_tokens r WHERE r.client_id = oauth_clients.client_id);

CREATE INDEX idx_oauth_clients_unused_created_at ON oauth_clients(used, created_at) WHERE used = 0;
)sql";

// Version 6: the clients each user holds grants in, in the order of their
// latest grant to that user (a per-user sequence), so that a user's least
// recently used client is found through an index when a code past the
// bound of 64 is issued. The pairs holding a code or token when this runs
// are recorded, ordered by when their latest grant was issued (a code lives
// 600 s, an access token 3,600 s, a refresh token 30 days); a user over the
// bound is brought under it at once: the least recently used clients lose
// that user's codes and tokens, and those in which no other user holds
// grants are deleted. Never edit this text.
constexpr std::string_view kUserClients =
    R"sql(-- The clients each user holds grants in, least recently used first.

CREATE TABLE user_clients (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    client_id TEXT NOT NULL REFERENCES oauth_clients(client_id) ON DELETE CASCADE,
    last_grant INTEGER NOT NULL,
    PRIMARY KEY (user_id, client_id)
) WITHOUT ROWID;

CREATE INDEX idx_user_clients_user_id_last_grant ON user_clients(user_id, last_grant);
CREATE INDEX idx_user_clients_client_id ON user_clients(client_id);

INSERT INTO user_clients (user_id, client_id, last_grant)
SELECT g.user_id, g.client_id,
       ROW_NUMBER() OVER (PARTITION BY g.user_id ORDER BY MAX(g.granted_at), g.client_id)
  FROM (SELECT user_id, client_id, expires_at - 600 AS granted_at FROM authorization_codes
        UNION ALL SELECT user_id, client_id, expires_at - 3600 FROM access_tokens
        UNION ALL SELECT user_id, client_id, expires_at - 2592000 FROM refresh_tokens) AS g
  JOIN users AS u ON u.id = g.user_id
  JOIN oauth_clients AS o ON o.client_id = g.client_id
 GROUP BY g.user_id, g.client_id;

CREATE TEMP TABLE evicted_user_clients AS
SELECT user_id, client_id FROM user_clients AS e
 WHERE e.last_grant <= (SELECT COUNT(*) FROM user_clients AS c WHERE c.user_id = e.user_id) - 64;

DELETE FROM user_clients
 WHERE (user_id, client_id) IN (SELECT user_id, client_id FROM temp.evicted_user_clients);
DELETE FROM authorization_codes
 WHERE (user_id, client_id) IN (SELECT user_id, client_id FROM temp.evicted_user_clients);
DELETE FROM access_tokens
 WHERE (user_id, client_id) IN (SELECT user_id, client_id FROM temp.evicted_user_clients);
DELETE FROM refresh_tokens
 WHERE (user_id, client_id) IN (SELECT user_id, client_id FROM temp.evicted_user_clients);
DELETE FROM oauth_clients
 WHERE client_id IN (SELECT client_id FROM temp.evicted_user_clients)
   AND NOT EXISTS (SELECT 1 FROM user_clients AS u WHERE u.client_id = oauth_clients.client_id);

DROP TABLE temp.evicted_user_clients;
)sql";

// Version 7: the Hub sign-in states spent by a callback, known by their
// SHA-256, until their sign-in expires (found by expiry for housekeeping).
// Never edit this text.
constexpr std::string_view kSpentSignInStates =
    R"sql(-- Spent Hub sign-in states, until they expire.

CREATE TABLE spent_sign_in_states (
    state_hash TEXT NOT NULL PRIMARY KEY,
    expires_at INTEGER NOT NULL
) WITHOUT ROWID;

CREATE INDEX idx_spent_sign_in_states_expires_at ON spent_sign_in_states(expires_at);
)sql";

// Version 8: a rotated refresh token keeps its successor, encrypted with the
// service's key, while a client may still retry the refresh whose answer it
// lost (kRefreshRetryWindow): the retry gets that successor again. It is
// cleared once the successor is used or revoked and after the window; rows
// from before keep none (NULL), so their retries are refused as before. A
// token's successor is found by its rotated_from, and the kept successors
// by the time of their rotation. Never edit this text.
constexpr std::string_view kKeptSuccessor =
    R"sql(-- The successor of a rotated refresh token, encrypted, for a retry of its refresh.

ALTER TABLE refresh_tokens ADD COLUMN successor_enc BLOB;

CREATE INDEX idx_refresh_tokens_rotated_from ON refresh_tokens(rotated_from) WHERE rotated_from IS NOT NULL;
CREATE INDEX idx_refresh_tokens_successor_kept ON refresh_tokens(rotated_at) WHERE successor_enc IS NOT NULL;
)sql";

constexpr Migration kMigrations[] = {
    {1, "initial", kInitialSchema},
    {2, "access token family link", kAccessTokenFamilyLink},
    {3, "refresh rotation time and code link", kRotationTimeAndCodeLink},
    {4, "client indexes", kClientIndexes},
    {5, "client used mark", kClientUsedMark},
    {6, "user clients", kUserClients},
    {7, "spent sign-in states", kSpentSignInStates},
    {8, "kept refresh successor", kKeptSuccessor},
};

constexpr const char* kCreateBookkeeping = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

std::vector<std::uint8_t> blob_of(const SQLite::Column& column) {
  const auto* p = static_cast<const std::uint8_t*>(column.getBlob());
  return std::vector<std::uint8_t>(p, p + column.getBytes());
}

const Migration* find_migration(std::span<const Migration> migrations, std::int64_t version) {
  for (const auto& m : migrations) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

void check_applied(std::span<const Migration> migrations, std::int64_t version,
                   const std::vector<std::uint8_t>& checksum) {
  const Migration* known = find_migration(migrations, version);
  if (known == nullptr) {
    throw velmora::Error(fmt::format(
        "migration {} was previously applied but is missing in the resolved migrations", version));
  }
  if (known->checksum() != checksum) {
    throw velmora::Error(fmt::format("migration {} was previously applied but has been modified", version));
  }
}

}  // namespace

std::vector<std::uint8_t> Migration::checksum() const {
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(sql.data(), sql.size(), digest.data(), &length, EVP_sha384(), nullptr) != 1) {
    throw velmora::InvariantError("SHA-384 digest failed");
  }
  digest.resize(length);
  return digest;
}

void Migrator::run(const Pool& pool) const {
  auto lease = detail::PoolAccess::acquire(pool);
  SQLite::Database& db = lease.db();
  db.exec(kCreateBookkeeping);

  {
    SQLite::Statement failed(db,
                             "SELECT version FROM schema_migrations WHERE success = 0 "
                             "ORDER BY version LIMIT 1");
    if (failed.executeStep()) {
      throw velmora::Error(
          fmt::format("migration {} is partially applied; fix and remove the row from schema_migrations",
                      failed.getColumn(0).getInt64()));
    }
  }

  std::map<std::int64_t, std::vector<std::uint8_t>> applied;
  {
    SQLite::Statement rows(db, "SELECT version, checksum FROM schema_migrations ORDER BY version");
    while (rows.executeStep()) {
      applied.emplace(rows.getColumn(0).getInt64(), blob_of(rows.getColumn(1)));
    }
  }
  for (const auto& [version, checksum] : applied) check_applied(migrations, version, checksum);

  for (const auto& m : migrations) {
    if (applied.contains(m.version)) continue;
    auto started = std::chrono::steady_clock::now();
    // IMMEDIATE takes the write lock before looking again, so two processes
    // opening a new database at once apply the migration only once.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement again(db, "SELECT checksum FROM schema_migrations WHERE version = ?");
    again.bind(1, static_cast<std::int64_t>(m.version));
    if (again.executeStep()) {
      check_applied(migrations, m.version, blob_of(again.getColumn(0)));
      continue;  // another process applied it meanwhile; `tx` rolls back nothing
    }
    again.reset();
    db.exec(std::string(m.sql));
    auto checksum = m.checksum();
    SQLite::Statement record(db,
                             "INSERT INTO schema_migrations "
                             "(version, description, success, checksum, execution_time) "
                             "VALUES (?, ?, TRUE, ?, -1)");
    record.bind(1, static_cast<std::int64_t>(m.version));
    record.bind(2, std::string(m.description));
    record.bind(3, checksum.data(), static_cast<int>(checksum.size()));
    record.exec();
    tx.commit();

    auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    SQLite::Statement timing(db, "UPDATE schema_migrations SET execution_time = ? WHERE version = ?");
    timing.bind(1, static_cast<std::int64_t>(elapsed.count()));
    timing.bind(2, static_cast<std::int64_t>(m.version));
    timing.exec();
  }
}

const Migrator MIGRATOR{kMigrations};

}  // namespace velmora_mcp::db
