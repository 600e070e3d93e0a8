#include "velmora_mcp/db/queries.hpp"

#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "velmora_mcp/allowlist.hpp"
#include "velmora_mcp/db/connection.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/statement.hpp"
#include "velmora_mcp/db/user_clients.hpp"

namespace velmora_mcp::db {

using namespace detail;

namespace {

// Column readers: by name, and strict about the stored type, so a row that
// does not fit its record fails instead of turning into zeros.

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

SQLite::Column column(const SQLite::Statement& st, const char* name, int expected, bool nullable) {
  int index = -1;
  try {
    index = st.getColumnIndex(name);
  } catch (const std::exception&) {
    throw velmora::Error(fmt::format("no column found for name: {}", name));
  }
  SQLite::Column c = st.getColumn(index);
  int type = c.getType();
  if (type != expected && !(nullable && type == SQLITE_NULL)) {
    throw velmora::Error(
        fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}, "
                    "found {}",
                    name, type_name(expected), type_name(type)));
  }
  return c;
}

std::int64_t read_i64(const SQLite::Statement& st, const char* name) {
  return column(st, name, SQLITE_INTEGER, false).getInt64();
}

std::optional<std::int64_t> read_opt_i64(const SQLite::Statement& st, const char* name) {
  auto c = column(st, name, SQLITE_INTEGER, true);
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

bool read_bool(const SQLite::Statement& st, const char* name) {
  return read_i64(st, name) != 0;
}

std::string read_text(const SQLite::Statement& st, const char* name) {
  auto c = column(st, name, SQLITE_TEXT, false);
  return std::string(c.getText(), static_cast<std::size_t>(c.getBytes()));
}

std::optional<std::string> read_opt_text(const SQLite::Statement& st, const char* name) {
  auto c = column(st, name, SQLITE_TEXT, true);
  if (c.isNull()) return std::nullopt;
  return std::string(c.getText(), static_cast<std::size_t>(c.getBytes()));
}

Bytes blob_of(const SQLite::Column& c) {
  const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
  return p == nullptr ? Bytes{} : Bytes(p, p + c.getBytes());
}

Bytes read_blob(const SQLite::Statement& st, const char* name) {
  return blob_of(column(st, name, SQLITE_BLOB, false));
}

std::optional<Bytes> read_opt_blob(const SQLite::Statement& st, const char* name) {
  auto c = column(st, name, SQLITE_BLOB, true);
  if (c.isNull()) return std::nullopt;
  return blob_of(c);
}

User read_user(const SQLite::Statement& st) {
  User u;
  u.id = read_i64(st, "id");
  u.hub_user_id = read_text(st, "hub_user_id");
  u.email = read_opt_text(st, "email");
  u.display_name = read_opt_text(st, "display_name");
  u.is_admin = read_bool(st, "is_admin");
  u.status = read_text(st, "status");
  u.created_at = read_i64(st, "created_at");
  return u;
}

HubToken read_hub_token(const SQLite::Statement& st) {
  HubToken t;
  t.user_id = read_i64(st, "user_id");
  t.access_token_enc = read_blob(st, "access_token_enc");
  t.refresh_token_enc = read_opt_blob(st, "refresh_token_enc");
  t.expires_at = read_opt_i64(st, "expires_at");
  t.scope = read_opt_text(st, "scope");
  t.updated_at = read_i64(st, "updated_at");
  return t;
}

OAuthClient read_oauth_client(const SQLite::Statement& st) {
  OAuthClient c;
  c.client_id = read_text(st, "client_id");
  c.client_secret_hash = read_opt_text(st, "client_secret_hash");
  c.redirect_uris = read_text(st, "redirect_uris");
  c.client_name = read_opt_text(st, "client_name");
  c.created_at = read_i64(st, "created_at");
  c.metadata = read_opt_text(st, "metadata");
  c.used = read_bool(st, "used");
  return c;
}

AuthorizationCode read_authorization_code(const SQLite::Statement& st) {
  AuthorizationCode c;
  c.code_hash = read_text(st, "code_hash");
  c.client_id = read_text(st, "client_id");
  c.user_id = read_i64(st, "user_id");
  c.redirect_uri = read_text(st, "redirect_uri");
  c.code_challenge = read_opt_text(st, "code_challenge");
  c.scope = read_opt_text(st, "scope");
  c.expires_at = read_i64(st, "expires_at");
  c.used = read_bool(st, "used");
  return c;
}

AccessToken read_access_token(const SQLite::Statement& st) {
  AccessToken t;
  t.token_hash = read_text(st, "token_hash");
  t.client_id = read_text(st, "client_id");
  t.user_id = read_i64(st, "user_id");
  t.scope = read_opt_text(st, "scope");
  t.expires_at = read_i64(st, "expires_at");
  t.revoked = read_bool(st, "revoked");
  return t;
}

RefreshToken read_refresh_token(const SQLite::Statement& st) {
  RefreshToken t;
  t.token_hash = read_text(st, "token_hash");
  t.client_id = read_text(st, "client_id");
  t.user_id = read_i64(st, "user_id");
  t.expires_at = read_i64(st, "expires_at");
  t.rotated_from = read_opt_text(st, "rotated_from");
  t.revoked = read_bool(st, "revoked");
  return t;
}

AllowlistEntry read_allowlist_entry(const SQLite::Statement& st) {
  AllowlistEntry e;
  e.hub_login_or_email = read_text(st, "hub_login_or_email");
  e.added_by = read_opt_text(st, "added_by");
  e.created_at = read_i64(st, "created_at");
  return e;
}

Setting read_setting(const SQLite::Statement& st) {
  return Setting{read_text(st, "key"), read_text(st, "value")};
}

// Stores a pair inside the caller's transaction: the access token names its
// refresh token, so that revoking the refresh token's family reaches it.
void insert_pair(SQLite::Database& db, std::string_view client_id, std::int64_t user_id,
                 const TokenPair& pair, const std::optional<std::string>& rotated_from) {
  SQLite::Statement access(db,
                           "INSERT INTO access_tokens (token_hash, client_id, user_id, scope, expires_at, "
                           "revoked, refresh_token_hash) VALUES (?, ?, ?, ?, ?, 0, ?)");
  bind_all(access, pair.access_hash, client_id, user_id, pair.scope, pair.access_expires_at,
           pair.refresh_hash);
  access.exec();
  SQLite::Statement refresh(db,
                            "INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at, "
                            "rotated_from, revoked) VALUES (?, ?, ?, ?, ?, 0)");
  bind_all(refresh, pair.refresh_hash, client_id, user_id, pair.refresh_expires_at, rotated_from);
  refresh.exec();
  record_grant(db, user_id, client_id);
}

}  // namespace

// Users

User upsert_user(const Pool& pool, std::string_view hub_user_id, const std::optional<std::string>& email,
                 const std::optional<std::string>& display_name, bool is_admin) {
  step("upserting user", [&] {
    execute(pool,
            "INSERT INTO users (hub_user_id, email, display_name, is_admin, status, created_at) "
            "VALUES (?, ?, ?, ?, 'active', ?) ON CONFLICT(hub_user_id) DO UPDATE SET "
            "email = excluded.email, display_name = excluded.display_name, "
            "is_admin = excluded.is_admin",
            hub_user_id, email, display_name, is_admin, now_unix());
  });
  velmora::log::info(kTarget, "db: upserted user", {{"hub_user_id", hub_user_id}, {"is_admin", is_admin}});
  auto user = get_user_by_hub_id(pool, hub_user_id);
  if (!user) throw velmora::Error("user vanished after upsert");
  return *user;
}

std::optional<User> get_user_by_id(const Pool& pool, std::int64_t id) {
  auto user = step("fetching user by id",
                   [&] { return fetch_optional(pool, read_user, "SELECT * FROM users WHERE id = ?", id); });
  velmora::log::debug(kTarget, "db: get user by id", {{"id", id}, {"found", user.has_value()}});
  return user;
}

std::optional<User> get_user_by_hub_id(const Pool& pool, std::string_view hub_user_id) {
  auto user = step("fetching user by hub id", [&] {
    return fetch_optional(pool, read_user, "SELECT * FROM users WHERE hub_user_id = ?", hub_user_id);
  });
  velmora::log::debug(kTarget, "db: get user by hub id",
                      {{"hub_user_id", hub_user_id}, {"found", user.has_value()}});
  return user;
}

std::vector<User> list_users(const Pool& pool) {
  auto users = step("listing users", [&] {
    return fetch_all(pool, read_user, "SELECT * FROM users ORDER BY created_at DESC, id DESC");
  });
  velmora::log::debug(kTarget, "db: listed users", {{"count", users.size()}});
  return users;
}

namespace {

// Inside a write transaction: revokes every unrevoked access and refresh
// token and every unused authorization code of the user. Returns the number
// of tokens revoked.
std::uint64_t revoke_user_grants(SQLite::Database& db, std::int64_t user_id) {
  auto run = [&](const char* sql) {
    SQLite::Statement st(db, sql);
    bind_all(st, user_id);
    return static_cast<std::uint64_t>(st.exec());
  };
  std::uint64_t revoked = step("revoking user access tokens", [&] {
    return run("UPDATE access_tokens SET revoked = 1 WHERE user_id = ? AND revoked = 0");
  });
  revoked += step("revoking user refresh tokens", [&] {
    return run("UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ? AND revoked = 0");
  });
  step("forgetting user kept successors", [&] {
    run("UPDATE refresh_tokens SET successor_enc = NULL WHERE user_id = ? AND successor_enc IS NOT NULL");
  });
  step("revoking user authorization codes",
       [&] { run("UPDATE authorization_codes SET used = 1 WHERE user_id = ? AND used = 0"); });
  return revoked;
}

}  // namespace

std::uint64_t disable_user_and_revoke_tokens(const Pool& pool, std::int64_t user_id) {
  auto lease = detail::PoolAccess::acquire_for_write(pool);
  SQLite::Database& db = lease.db();
  // IMMEDIATE: the write lock is taken up front, so the busy timeout applies
  // and the transaction cannot deadlock with another writer half-way.
  auto tx = step("starting revoke transaction", [&] {
    return std::make_unique<SQLite::Transaction>(db, SQLite::TransactionBehavior::IMMEDIATE);
  });
  auto run = [&](Sql sql) {
    SQLite::Statement st(db, sql.text);
    bind_all(st, user_id);
    return static_cast<std::uint64_t>(st.exec());
  };
  step("disabling user", [&] { run("UPDATE users SET status = 'disabled' WHERE id = ?"); });
  // A code issued before the disable must not become a token afterwards.
  const std::uint64_t revoked = revoke_user_grants(db, user_id);
  // The stored Hub token must not serve another tool call.
  step("deleting user hub token", [&] { run("DELETE FROM hub_tokens WHERE user_id = ?"); });
  step("committing revoke transaction", [&] { tx->commit(); });
  velmora::log::info(kTarget, "db: disabled user and revoked tokens",
                     {{"user_id", user_id}, {"revoked", revoked}});
  return revoked;
}

bool end_hub_grant(const Pool& pool, std::int64_t user_id, const Bytes& access_token_enc) {
  auto lease = detail::PoolAccess::acquire_for_write(pool);
  SQLite::Database& db = lease.db();
  auto tx = step("starting end-of-grant transaction", [&] {
    return std::make_unique<SQLite::Transaction>(db, SQLite::TransactionBehavior::IMMEDIATE);
  });
  const bool deleted = step("deleting user hub token", [&] {
    SQLite::Statement st(db, "DELETE FROM hub_tokens WHERE user_id = ? AND access_token_enc = ?");
    bind_all(st, user_id, access_token_enc);
    return st.exec() == 1;
  });
  std::uint64_t revoked = 0;
  if (deleted) revoked = revoke_user_grants(db, user_id);
  step("committing end-of-grant transaction", [&] { tx->commit(); });
  velmora::log::info(kTarget, "db: ended the user's Hub grant",
                     {{"user_id", user_id}, {"ended", deleted}, {"revoked", revoked}});
  return deleted;
}

std::int64_t count_active_access_tokens(const Pool& pool, std::int64_t user_id, std::int64_t now) {
  auto count = step("counting active access tokens", [&] {
    return fetch_optional(pool, read_first_i64,
                          "SELECT COUNT(*) FROM access_tokens WHERE user_id = ? AND revoked = 0 "
                          "AND expires_at >= ?",
                          user_id, now)
        .value_or(0);
  });
  velmora::log::debug(kTarget, "db: counted active access tokens", {{"user_id", user_id}, {"count", count}});
  return count;
}

// Hub tokens

void upsert_hub_token(const Pool& pool, std::int64_t user_id, const Bytes& access_token_enc,
                      const std::optional<Bytes>& refresh_token_enc, std::optional<std::int64_t> expires_at,
                      const std::optional<std::string>& scope) {
  step("upserting hub token", [&] {
    execute(pool,
            "INSERT INTO hub_tokens (user_id, access_token_enc, refresh_token_enc, expires_at, "
            "scope, updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET "
            "access_token_enc = excluded.access_token_enc, "
            "refresh_token_enc = excluded.refresh_token_enc, expires_at = excluded.expires_at, "
            "scope = excluded.scope, updated_at = excluded.updated_at",
            user_id, access_token_enc, refresh_token_enc, expires_at, scope, now_unix());
  });
  velmora::log::Fields fields{{"user_id", user_id}};
  if (expires_at) fields.emplace_back("expires_at", *expires_at);
  velmora::log::info(kTarget, "db: stored encrypted hub token", std::move(fields));
}

bool store_refreshed_hub_token(const Pool& pool, std::int64_t user_id, const Bytes& previous_access_token_enc,
                               const Bytes& access_token_enc, const std::optional<Bytes>& refresh_token_enc,
                               std::optional<std::int64_t> expires_at,
                               const std::optional<std::string>& scope) {
  const bool stored = step("storing refreshed hub token", [&] {
    return execute(pool,
                   "UPDATE hub_tokens SET access_token_enc = ?, refresh_token_enc = ?, expires_at = ?, "
                   "scope = ?, updated_at = ? WHERE user_id = ? AND access_token_enc = ? "
                   "AND EXISTS (SELECT 1 FROM users WHERE id = ? AND status = 'active')",
                   access_token_enc, refresh_token_enc, expires_at, scope, now_unix(), user_id,
                   previous_access_token_enc, user_id) == 1;
  });
  velmora::log::Fields fields{{"user_id", user_id}, {"stored", stored}};
  if (stored && expires_at) fields.emplace_back("expires_at", *expires_at);
  velmora::log::info(kTarget, "db: stored refreshed hub token", std::move(fields));
  return stored;
}

std::optional<HubToken> get_hub_token(const Pool& pool, std::int64_t user_id) {
  auto token = step("fetching hub token", [&] {
    return fetch_optional(pool, read_hub_token, "SELECT * FROM hub_tokens WHERE user_id = ?", user_id);
  });
  velmora::log::debug(kTarget, "db: get hub token", {{"user_id", user_id}, {"found", token.has_value()}});
  return token;
}

// OAuth clients

void insert_oauth_client(const Pool& pool, std::string_view client_id,
                         const std::optional<std::string>& client_secret_hash, std::string_view redirect_uris,
                         const std::optional<std::string>& client_name,
                         const std::optional<std::string>& metadata) {
  step("inserting oauth client", [&] {
    execute(pool,
            "INSERT INTO oauth_clients (client_id, client_secret_hash, redirect_uris, "
            "client_name, created_at, metadata) VALUES (?, ?, ?, ?, ?, ?)",
            client_id, client_secret_hash, redirect_uris, client_name, now_unix(), metadata);
  });
  velmora::log::info(kTarget, "db: registered oauth client", {{"client_id", client_id}});
}

namespace {

// The unused clients, oldest first, that may be deleted as such: walked
// through their partial index (INDEXED BY makes a statement that could not
// use it fail instead of sorting every client), skipping any that holds a
// code or token (looked up by the client_id indexes). Statements append
// their own conditions and end with "ORDER BY ... LIMIT ?)". The text is
// spelled once, still a string literal like every statement here.
#define VELMORA_UNUSED_CLIENTS                                                            \
  "DELETE FROM oauth_clients WHERE rowid IN (SELECT o.rowid FROM oauth_clients AS o "     \
  "INDEXED BY idx_oauth_clients_unused_created_at WHERE o.used = 0 "                      \
  "AND NOT EXISTS (SELECT 1 FROM authorization_codes c WHERE c.client_id = o.client_id) " \
  "AND NOT EXISTS (SELECT 1 FROM access_tokens a WHERE a.client_id = o.client_id) "       \
  "AND NOT EXISTS (SELECT 1 FROM refresh_tokens r WHERE r.client_id = o.client_id) "

constexpr Sql kDeleteOldestUnused = VELMORA_UNUSED_CLIENTS "ORDER BY o.created_at, o.rowid LIMIT ?)";
constexpr Sql kDeleteUnusedCreatedBefore =
    VELMORA_UNUSED_CLIENTS "AND o.created_at < ? ORDER BY o.created_at, o.rowid LIMIT ?)";

#undef VELMORA_UNUSED_CLIENTS

constexpr Sql kCountUnused =
    "SELECT COUNT(*) FROM oauth_clients INDEXED BY idx_oauth_clients_unused_created_at WHERE used = 0";

std::int64_t count_unused(SQLite::Database& db) {
  SQLite::Statement st(db, kCountUnused.text);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

}  // namespace

std::uint64_t register_oauth_client(const Pool& pool, std::string_view client_id,
                                    std::string_view redirect_uris,
                                    const std::optional<std::string>& client_name, std::uint64_t max_unused) {
  const std::uint64_t deleted = step("registering oauth client", [&] {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(db,
                             "INSERT INTO oauth_clients (client_id, redirect_uris, client_name, created_at) "
                             "VALUES (?, ?, ?, ?)");
    bind_all(insert, client_id, redirect_uris, client_name, now_unix());
    insert.exec();
    std::uint64_t n = 0;
    const auto unused = static_cast<std::uint64_t>(count_unused(db));
    if (unused > max_unused) {
      SQLite::Statement trim(db, kDeleteOldestUnused.text);
      bind_all(trim, std::min<std::uint64_t>(unused - max_unused, kHousekeepingBatch));
      n = static_cast<std::uint64_t>(trim.exec());
    }
    tx.commit();
    return n;
  });
  velmora::log::info(kTarget, "db: registered oauth client", {{"client_id", client_id}});
  if (deleted > 0) {
    velmora::log::info(kTarget, "db: deleted the oldest unused oauth clients past their bound",
                       {{"count", deleted}});
  }
  return deleted;
}

std::uint64_t delete_unused_oauth_clients(const Pool& pool, std::int64_t created_before, std::uint64_t keep,
                                          const std::function<bool()>& stop) {
  auto deleted = step("deleting unused oauth clients", [&] {
    std::uint64_t n = delete_in_batches(pool, stop, kNoBudget, kDeleteUnusedCreatedBefore, created_before);
    if (stop && stop()) return n;
    const auto unused =
        static_cast<std::uint64_t>(fetch_optional(pool, read_first_i64, kCountUnused).value_or(0));
    if (unused > keep) n += delete_in_batches(pool, stop, unused - keep, kDeleteOldestUnused);
    return n;
  });
  if (deleted > 0) velmora::log::info(kTarget, "db: deleted unused oauth clients", {{"count", deleted}});
  return deleted;
}

ExpiredGrants delete_expired_grants(const Pool& pool, std::int64_t expired_before,
                                    const std::function<bool()>& stop) {
  ExpiredGrants deleted;
  step("deleting expired grants", [&] {
    deleted.codes = delete_in_batches(pool, stop, kNoBudget,
                                      "DELETE FROM authorization_codes WHERE rowid IN (SELECT rowid FROM "
                                      "authorization_codes WHERE expires_at < ? LIMIT ?)",
                                      expired_before);
    deleted.access_tokens = delete_in_batches(pool, stop, kNoBudget,
                                              "DELETE FROM access_tokens WHERE rowid IN (SELECT rowid FROM "
                                              "access_tokens WHERE expires_at < ? LIMIT ?)",
                                              expired_before);
    deleted.refresh_tokens = delete_in_batches(pool, stop, kNoBudget,
                                               "DELETE FROM refresh_tokens WHERE rowid IN (SELECT rowid FROM "
                                               "refresh_tokens WHERE expires_at < ? LIMIT ?)",
                                               expired_before);
  });
  if (deleted.codes + deleted.access_tokens + deleted.refresh_tokens > 0) {
    velmora::log::info(kTarget, "db: deleted expired codes and tokens",
                       {{"codes", deleted.codes},
                        {"access_tokens", deleted.access_tokens},
                        {"refresh_tokens", deleted.refresh_tokens}});
  }
  return deleted;
}

std::optional<OAuthClient> get_oauth_client(const Pool& pool, std::string_view client_id) {
  auto client = step("fetching oauth client", [&] {
    return fetch_optional(pool, read_oauth_client, "SELECT * FROM oauth_clients WHERE client_id = ?",
                          client_id);
  });
  velmora::log::debug(kTarget, "db: get oauth client",
                      {{"client_id", client_id}, {"found", client.has_value()}});
  return client;
}

// Authorization codes

std::uint64_t insert_authorization_code(const Pool& pool, std::string_view code_hash,
                                        std::string_view client_id, std::int64_t user_id,
                                        std::string_view redirect_uri,
                                        const std::optional<std::string>& code_challenge,
                                        const std::optional<std::string>& scope, std::int64_t expires_at,
                                        std::uint64_t max_clients_per_user) {
  const auto evicted = step("inserting authorization code", [&] {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    run(db,
        "INSERT INTO authorization_codes (code_hash, client_id, user_id, redirect_uri, "
        "code_challenge, scope, expires_at, used) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
        code_hash, client_id, user_id, redirect_uri, code_challenge, scope, expires_at);
    // The mark outlives the code: its purge must never make the client unused.
    run(db, "UPDATE oauth_clients SET used = 1 WHERE client_id = ? AND used = 0", client_id);
    record_grant(db, user_id, client_id);
    auto least_recent = evict_least_recent_clients(db, user_id, max_clients_per_user);
    tx.commit();
    return least_recent;
  });
  velmora::log::info(kTarget, "db: issued authorization code",
                     {{"client_id", client_id}, {"user_id", user_id}});
  log_evicted(user_id, evicted);
  return evicted.size();
}

std::optional<AuthorizationCode> get_authorization_code(const Pool& pool, std::string_view code_hash) {
  auto code = step("fetching authorization code", [&] {
    return fetch_optional(pool, read_authorization_code,
                          "SELECT * FROM authorization_codes WHERE code_hash = ?", code_hash);
  });
  velmora::log::debug(kTarget, "db: get authorization code", {{"found", code.has_value()}});
  return code;
}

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

// Access tokens

void insert_access_token(const Pool& pool, std::string_view token_hash, std::string_view client_id,
                         std::int64_t user_id, const std::optional<std::string>& scope,
                         std::int64_t expires_at) {
  step("inserting access token", [&] {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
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

std::optional<LiveAccessToken> get_valid_access_token_with_status(const Pool& pool,
                                                                  std::string_view token_hash,
                                                                  std::int64_t now) {
  auto found = step("fetching valid access token", [&] {
    return fetch_optional(
        pool,
        [](const SQLite::Statement& st) {
          return LiveAccessToken{read_access_token(st), st.getColumn("user_status").getString()};
        },
        "SELECT a.*, u.status AS user_status FROM access_tokens AS a JOIN users AS u ON u.id = a.user_id "
        "WHERE a.token_hash = ? AND a.revoked = 0 AND a.expires_at >= ?",
        token_hash, now);
  });
  velmora::log::debug(kTarget, "db: validate access token", {{"valid", found.has_value()}});
  return found;
}

std::optional<AccessToken> get_valid_access_token(const Pool& pool, std::string_view token_hash,
                                                  std::int64_t now) {
  auto token = step("fetching valid access token", [&] {
    return fetch_optional(pool, read_access_token,
                          "SELECT * FROM access_tokens WHERE token_hash = ? AND revoked = 0 "
                          "AND expires_at >= ?",
                          token_hash, now);
  });
  velmora::log::debug(kTarget, "db: validate access token", {{"valid", token.has_value()}});
  return token;
}

// Refresh tokens

void insert_refresh_token(const Pool& pool, std::string_view token_hash, std::string_view client_id,
                          std::int64_t user_id, std::int64_t expires_at,
                          const std::optional<std::string>& rotated_from) {
  step("inserting refresh token", [&] {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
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

bool revoke_refresh_token(const Pool& pool, std::string_view token_hash) {
  bool revoked = step("revoking refresh token", [&] {
    return execute(pool, "UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ? AND revoked = 0",
                   token_hash) == 1;
  });
  velmora::log::info(kTarget, "db: revoked refresh token");
  return revoked;
}

// The family of a refresh token: the token, its predecessors through
// rotated_from, and everything rotated from any of them. Two statements use
// it, so the text is spelled once, still as a string literal like every
// statement here.
#define VELMORA_REFRESH_FAMILY                          \
  "WITH RECURSIVE "                                     \
  "ancestors(token_hash) AS ("                          \
  " SELECT ? UNION"                                     \
  " SELECT r.rotated_from FROM refresh_tokens AS r"     \
  " JOIN ancestors AS a ON r.token_hash = a.token_hash" \
  " WHERE r.rotated_from IS NOT NULL), "                \
  "family(token_hash) AS ("                             \
  " SELECT token_hash FROM ancestors UNION"             \
  " SELECT r.token_hash FROM refresh_tokens AS r"       \
  " JOIN family AS f ON r.rotated_from = f.token_hash) "

std::uint64_t revoke_refresh_token_family(const Pool& pool, std::string_view token_hash) {
  std::uint64_t access_revoked = 0;
  auto revoked = step("revoking refresh token family", [&] {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    // The access tokens first: their family is read from refresh_tokens,
    // which this statement leaves alone.
    SQLite::Statement access(db, VELMORA_REFRESH_FAMILY
                             "UPDATE access_tokens SET revoked = 1 WHERE revoked = 0 "
                             "AND refresh_token_hash IN (SELECT token_hash FROM family)");
    bind_all(access, token_hash);
    access_revoked = static_cast<std::uint64_t>(access.exec());
    SQLite::Statement refresh(db, VELMORA_REFRESH_FAMILY
                              "UPDATE refresh_tokens SET revoked = 1 WHERE revoked = 0 "
                              "AND token_hash IN (SELECT token_hash FROM family)");
    bind_all(refresh, token_hash);
    const auto count = static_cast<std::uint64_t>(refresh.exec());
    // No token of a revoked family hands its successor out again.
    SQLite::Statement kept(db, VELMORA_REFRESH_FAMILY
                           "UPDATE refresh_tokens SET successor_enc = NULL WHERE successor_enc IS NOT NULL "
                           "AND token_hash IN (SELECT token_hash FROM family)");
    bind_all(kept, token_hash);
    kept.exec();
    tx.commit();
    return count;
  });
  velmora::log::warn(kTarget, "db: revoked refresh token family",
                     {{"revoked", revoked}, {"access_revoked", access_revoked}});
  return revoked;
}

#undef VELMORA_REFRESH_FAMILY

CodeRedemption redeem_authorization_code(const Pool& pool, std::string_view code_hash, std::int64_t now,
                                         const TokenPair& pair) {
  CodeRedemption result;
  std::optional<std::string> issued_with;  // a used code: the refresh token issued for it
  {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    auto tx = step("redeeming authorization code", [&] {
      return std::make_unique<SQLite::Transaction>(db, SQLite::TransactionBehavior::IMMEDIATE);
    });
    struct Owner {
      std::string client_id;
      std::int64_t user_id = 0;
    };
    auto owner = step("consuming authorization code", [&] {
      SQLite::Statement st(
          db,
          "UPDATE authorization_codes SET used = 1, refresh_token_hash = ? WHERE code_hash = ? "
          "AND used = 0 AND expires_at >= ? RETURNING client_id, user_id");
      bind_all(st, pair.refresh_hash, code_hash, now);
      std::optional<Owner> found;
      if (st.executeStep()) found = Owner{st.getColumn(0).getString(), st.getColumn(1).getInt64()};
      return found;
    });
    if (owner) {
      const bool active = step("reading user status", [&] {
        SQLite::Statement st(db, "SELECT status FROM users WHERE id = ?");
        bind_all(st, owner->user_id);
        return st.executeStep() && st.getColumn(0).getString() == "active";
      });
      if (active) {
        step("issuing token pair",
             [&] { insert_pair(db, owner->client_id, owner->user_id, pair, std::nullopt); });
      }
      step("committing code redemption", [&] { tx->commit(); });
      result.outcome = active ? CodeRedemption::Outcome::redeemed : CodeRedemption::Outcome::user_inactive;
      velmora::log::info(kTarget, "db: redeemed authorization code",
                         {{"user_id", owner->user_id}, {"issued", active}});
      return result;
    }
    auto seen = step("reading authorization code", [&] {
      SQLite::Statement st(db,
                           "SELECT used, refresh_token_hash FROM authorization_codes WHERE code_hash = ?");
      bind_all(st, code_hash);
      std::optional<std::pair<bool, std::optional<std::string>>> row;
      if (st.executeStep()) {
        const auto& link = st.getColumn(1);
        row.emplace(st.getColumn(0).getInt64() != 0,
                    link.isNull() ? std::nullopt : std::optional<std::string>(link.getString()));
      }
      return row;
    });
    if (!seen || !seen->first) {
      result.outcome = CodeRedemption::Outcome::expired;
      return result;
    }
    issued_with = std::move(seen->second);
  }  // the transaction ends without a change
  result.outcome = CodeRedemption::Outcome::reused;
  std::uint64_t revoked = 0;
  if (issued_with) revoked = revoke_refresh_token_family(pool, *issued_with);
  velmora::log::warn(kTarget, "db: authorization code presented again; its tokens are revoked",
                     {{"revoked", revoked}});
  return result;
}

void insert_token_pair(const Pool& pool, std::string_view client_id, std::int64_t user_id,
                       const TokenPair& pair) {
  step("issuing token pair", [&] {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    insert_pair(db, client_id, user_id, pair, std::nullopt);
    tx.commit();
  });
  velmora::log::info(kTarget, "db: issued token pair", {{"client_id", client_id}, {"user_id", user_id}});
}

namespace {

// Inside the rotation's transaction, for a token that did not rotate: when
// it was rotated within the retry window and the successor kept for it has
// never been used, issues `access` in the successor's family and returns the
// kept ciphertext. Only the token's own client gets it. A disabled user's
// successor is revoked, like every token of the user, so it gives nothing.
std::optional<Bytes> reissue_kept_successor(SQLite::Database& db, std::string_view token_hash,
                                            std::string_view client_id, std::int64_t now,
                                            const TokenPair& access) {
  struct Kept {
    std::int64_t user_id = 0;
    std::string successor_hash;
    Bytes successor_enc;
  };
  auto kept = step("reading kept successor", [&] {
    SQLite::Statement st(db,
                         "SELECT t.user_id, s.token_hash, t.successor_enc FROM refresh_tokens AS t "
                         "JOIN refresh_tokens AS s ON s.rotated_from = t.token_hash "
                         "WHERE t.token_hash = ? AND t.client_id = ? AND t.successor_enc IS NOT NULL "
                         "AND t.rotated_at >= ? AND s.revoked = 0");
    bind_all(st, token_hash, client_id, now - kRefreshRetryWindow);
    std::optional<Kept> row;
    if (st.executeStep()) {
      row = Kept{st.getColumn(0).getInt64(), st.getColumn(1).getString(), blob_of(st.getColumn(2))};
    }
    return row;
  });
  if (!kept) return std::nullopt;
  step("issuing access token for kept successor", [&] {
    run(db,
        "INSERT INTO access_tokens (token_hash, client_id, user_id, scope, expires_at, revoked, "
        "refresh_token_hash) VALUES (?, ?, ?, ?, ?, 0, ?)",
        access.access_hash, client_id, kept->user_id, access.scope, access.access_expires_at,
        kept->successor_hash);
    record_grant(db, kept->user_id, client_id);
  });
  return std::move(kept->successor_enc);
}

RefreshRotation rotate(const Pool& pool, std::string_view token_hash, std::string_view client_id,
                       std::int64_t now, const TokenPair* successor,
                       const std::optional<Bytes>& successor_enc) {
  RefreshRotation result;
  {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    auto tx = step("rotating refresh token", [&] {
      return std::make_unique<SQLite::Transaction>(db, SQLite::TransactionBehavior::IMMEDIATE);
    });
    result.token = step("rotating refresh token", [&] {
      SQLite::Statement st(db,
                           "UPDATE refresh_tokens SET revoked = 1, rotated_at = ?, successor_enc = ? "
                           "WHERE token_hash = ? AND client_id = ? AND revoked = 0 AND expires_at >= ? "
                           "RETURNING *");
      bind_all(st, now, successor_enc, token_hash, client_id, now);
      std::optional<RefreshToken> row;
      if (st.executeStep()) row = read_refresh_token(st);
      return row;
    });
    if (result.token) {
      const std::int64_t user_id = result.token->user_id;
      if (successor != nullptr) {
        step("issuing rotated token pair",
             [&] { insert_pair(db, client_id, user_id, *successor, std::string(token_hash)); });
      }
      if (result.token->rotated_from) {
        // This token is used now: its predecessor may no longer hand it out.
        step("forgetting the predecessor's kept successor", [&] {
          run(db, "UPDATE refresh_tokens SET successor_enc = NULL WHERE token_hash = ?",
              *result.token->rotated_from);
        });
      }
      result.user_status = step("reading user status", [&] {
        SQLite::Statement st(db, "SELECT status FROM users WHERE id = ?");
        bind_all(st, user_id);
        return st.executeStep() ? std::optional<std::string>(st.getColumn(0).getString()) : std::nullopt;
      });
      step("committing rotation", [&] { tx->commit(); });
      result.token->revoked = false;  // as it was when presented
      result.outcome = RefreshRotation::Outcome::rotated;
      velmora::log::info(kTarget, "db: rotated refresh token", {{"user_id", user_id}});
      return result;
    }
    // Presented again after its rotation: the client lost the answer (or
    // requests raced). While nobody has used the successor yet, whoever
    // holds this token could have been the one to rotate it a moment ago;
    // handing the same successor out again keeps the grant one family, so
    // that any later divergence of its holders is caught as a reuse.
    if (successor != nullptr) {
      result.successor_enc = reissue_kept_successor(db, token_hash, client_id, now, *successor);
      if (result.successor_enc) {
        step("committing reissue", [&] { tx->commit(); });
        result.outcome = RefreshRotation::Outcome::reissued;
        velmora::log::info(kTarget, "db: refresh token presented again; its kept successor handed out again");
        return result;
      }
    }
  }  // not rotated: the transaction ends without a change

  // Not rotated: find out why. A revoked token of a disabled user was
  // revoked by the disable. A token whose successor has been used (rotated
  // in its turn) comes back from its own client only as a reuse: a retry or
  // a racing request would have been handed that successor while it was
  // unused, so whoever presents this token now is not the one refreshing
  // the grant. A token rotated moments ago whose successor is neither kept
  // nor used (revoked otherwise, or rotated before successors were kept)
  // may still be a retry: refusing it alone loses nothing the client still
  // needs. Any other revoked token seen here was used before: treat it as
  // stolen.
  struct Seen {
    RefreshToken token;
    std::optional<std::int64_t> rotated_at;
    bool successor_used = false;
  };
  auto row = step("rotating refresh token", [&] {
    return fetch_optional(
        pool,
        [](const SQLite::Statement& st) {
          const auto& at = st.getColumn("rotated_at");
          return Seen{read_refresh_token(st),
                      at.isNull() ? std::nullopt : std::optional<std::int64_t>(at.getInt64()),
                      st.getColumn("successor_used").getInt() != 0};
        },
        // The successor is found through the index on rotated_from.
        "SELECT t.*, EXISTS (SELECT 1 FROM refresh_tokens AS s WHERE s.rotated_from = t.token_hash "
        "AND s.rotated_at IS NOT NULL) AS successor_used FROM refresh_tokens AS t WHERE t.token_hash = ?",
        token_hash);
  });
  if (!row) {
    result.outcome = RefreshRotation::Outcome::invalid;
  } else if (auto user = row->token.revoked ? get_user_by_id(pool, row->token.user_id) : std::nullopt;
             user && user->status != "active") {
    result.token = std::move(row->token);
    result.user = std::move(user);
    result.outcome = RefreshRotation::Outcome::user_disabled;
  } else if (row->token.revoked && row->successor_used && row->token.client_id == client_id) {
    revoke_refresh_token_family(pool, token_hash);
    result.outcome = RefreshRotation::Outcome::reused;
  } else if (row->token.revoked && row->rotated_at && now - *row->rotated_at <= kRefreshRetryWindow) {
    velmora::log::info(kTarget, "db: refresh token presented again right after its rotation");
    result.outcome = RefreshRotation::Outcome::retried;
  } else if (row->token.revoked) {
    revoke_refresh_token_family(pool, token_hash);
    result.outcome = RefreshRotation::Outcome::reused;
  } else if (row->token.expires_at < now) {
    result.outcome = RefreshRotation::Outcome::invalid;
  } else {
    result.outcome = RefreshRotation::Outcome::wrong_client;
  }
  velmora::log::debug(kTarget, "db: refresh token not rotated");
  return result;
}

}  // namespace

RefreshRotation rotate_refresh_token(const Pool& pool, std::string_view token_hash,
                                     std::string_view client_id, std::int64_t now) {
  return rotate(pool, token_hash, client_id, now, nullptr, std::nullopt);
}

RefreshRotation rotate_refresh_token(const Pool& pool, std::string_view token_hash,
                                     std::string_view client_id, std::int64_t now, const TokenPair& successor,
                                     const std::optional<Bytes>& successor_enc) {
  return rotate(pool, token_hash, client_id, now, &successor, successor_enc);
}

bool is_refresh_token_redeemable(const Pool& pool, std::string_view token_hash, std::int64_t now) {
  const bool redeemable = step("checking refresh token", [&] {
    return fetch_optional(pool, read_first_i64,
                          "SELECT 1 FROM refresh_tokens WHERE token_hash = ? AND "
                          "((revoked = 0 AND expires_at >= ?) OR "
                          "(successor_enc IS NOT NULL AND rotated_at >= ?))",
                          token_hash, now, now - kRefreshRetryWindow)
        .has_value();
  });
  velmora::log::debug(kTarget, "db: check refresh token", {{"redeemable", redeemable}});
  return redeemable;
}

std::uint64_t forget_kept_successors(const Pool& pool, std::int64_t rotated_before) {
  const std::uint64_t cleared = step("forgetting kept successors", [&] {
    return execute(pool,
                   "UPDATE refresh_tokens SET successor_enc = NULL "
                   "WHERE successor_enc IS NOT NULL AND rotated_at < ?",
                   rotated_before);
  });
  if (cleared > 0) velmora::log::debug(kTarget, "db: forgot kept successors", {{"count", cleared}});
  return cleared;
}

// Settings

std::vector<Setting> list_settings(const Pool& pool) {
  auto settings = step("listing settings", [&] {
    return fetch_all(pool, read_setting, "SELECT key, value FROM settings ORDER BY key");
  });
  velmora::log::debug(kTarget, "db: listed settings", {{"count", settings.size()}});
  return settings;
}

void set_setting(const Pool& pool, std::string_view key, std::string_view value) {
  step("setting setting", [&] {
    execute(pool,
            "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET "
            "value = excluded.value",
            key, value);
  });
  velmora::log::info(kTarget, "db: set setting", {{"key", key}});
}

// Allowlist

void add_allowlist_entry(const Pool& pool, std::string_view entry,
                         const std::optional<std::string>& added_by) {
  step("adding allowlist entry", [&] {
    // A blank entry matches no Hub login or email; stored, it would only
    // look like an allowlist that lets someone in.
    if (allowlist::is_blank_entry(entry)) throw velmora::Error(std::string(allowlist::blank_entry_message));
    execute(pool,
            "INSERT INTO allowlist (hub_login_or_email, added_by, created_at) VALUES (?, ?, ?)\n"
            "         ON CONFLICT(hub_login_or_email) DO UPDATE SET added_by = excluded.added_by",
            entry, added_by, now_unix());
  });
  velmora::log::info(kTarget, "db: allowlist entry added", {{"entry", entry}});
}

bool remove_allowlist_entry(const Pool& pool, std::string_view entry) {
  const std::uint64_t removed = step("removing allowlist entry", [&] {
    return execute(pool, "DELETE FROM allowlist WHERE hub_login_or_email = ?", entry);
  });
  velmora::log::info(kTarget, "db: allowlist entry removed", {{"entry", entry}});
  return removed > 0;
}

bool is_allowlisted(const Pool& pool, std::string_view entry) {
  bool allowed = step("checking allowlist", [&] {
    return fetch_optional(pool, read_first_i64, "SELECT 1 FROM allowlist WHERE hub_login_or_email = ?", entry)
        .has_value();
  });
  velmora::log::debug(kTarget, "db: allowlist check", {{"allowed", allowed}});
  return allowed;
}

std::vector<AllowlistEntry> list_allowlist(const Pool& pool) {
  auto entries = step("listing allowlist", [&] {
    return fetch_all(pool, read_allowlist_entry, "SELECT * FROM allowlist ORDER BY created_at DESC");
  });
  velmora::log::debug(kTarget, "db: listed allowlist", {{"count", entries.size()}});
  return entries;
}

}  // namespace velmora_mcp::db
