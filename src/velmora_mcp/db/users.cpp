// The users of the service and what a disable or the end of a Hub grant
// takes from them (queries.hpp).

#include "velmora_mcp/db/queries.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "velmora_mcp/db/connection.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries_internal.hpp"
#include "velmora_mcp/db/statement.hpp"

namespace velmora_mcp::db {

using namespace detail;

// Users

User upsert_user(const Pool& pool, std::string_view hub_user_id, const std::optional<std::string>& email,
                 const std::optional<std::string>& display_name, bool is_admin) {
  // ON CONFLICT updates only the profile fields and is_admin. The status and created_at of an
  // existing user are kept, so a disabled user stays disabled after a new login.
  step("upserting user", [&] {
    execute(pool,
            "INSERT INTO users (hub_user_id, email, display_name, is_admin, status, created_at) "
            "VALUES (?, ?, ?, ?, 'active', ?) ON CONFLICT(hub_user_id) DO UPDATE SET "
            "email = excluded.email, display_name = excluded.display_name, "
            "is_admin = excluded.is_admin",
            hub_user_id, email, display_name, is_admin, now_unix());
  });
  velmora::log::info(kTarget, "db: upserted user", {{"hub_user_id", hub_user_id}, {"is_admin", is_admin}});
  // The insert returns no row, so the user and its id are read back by hub id; not finding it
  // right after the write is treated as an error.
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
    // id DESC orders users created in the same second, newest row first.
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
  // Each statement binds user_id as its only parameter and returns the number of rows changed.
  auto run = [&](const char* sql) {
    SQLite::Statement st(db, sql);
    bind_all(st, user_id);
    return static_cast<std::uint64_t>(st.exec());
  };
  // The `revoked = 0` filter leaves already revoked tokens uncounted, so repeating the revocation
  // returns 0.
  std::uint64_t revoked = step("revoking user access tokens", [&] {
    return run("UPDATE access_tokens SET revoked = 1 WHERE user_id = ? AND revoked = 0");
  });
  revoked += step("revoking user refresh tokens", [&] {
    return run("UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ? AND revoked = 0");
  });
  // This runs over all the user's refresh tokens, revoked or not, clearing any stored
  // successor_enc. Its count is not added to the result, nor is the count of codes below.
  step("forgetting user kept successors", [&] {
    run("UPDATE refresh_tokens SET successor_enc = NULL WHERE user_id = ? AND successor_enc IS NOT NULL");
  });
  step("revoking user authorization codes",
       [&] { run("UPDATE authorization_codes SET used = 1 WHERE user_id = ? AND used = 0"); });
  return revoked;
}

}  // namespace

std::uint64_t disable_user_and_revoke_tokens(const Pool& pool, std::int64_t user_id) {
  // The same connection `db` carries the transaction and every statement below.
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
  // All steps run in one transaction. If any throws before the commit, the SQLite::Transaction
  // destructor rolls them all back, leaving the user active with grants intact.
  step("disabling user", [&] { run("UPDATE users SET status = 'disabled' WHERE id = ?"); });
  // A code issued before the disable must not become a token afterwards.
  const std::uint64_t revoked = revoke_user_grants(db, user_id);
  // The stored Hub token must not serve another tool call.
  step("deleting user hub token", [&] { run("DELETE FROM hub_tokens WHERE user_id = ?"); });
  // The log line is written only after a successful commit.
  step("committing revoke transaction", [&] { tx->commit(); });
  velmora::log::info(kTarget, "db: disabled user and revoked tokens",
                     {{"user_id", user_id}, {"revoked", revoked}});
  return revoked;
}

// Ends the grant only when the stored Hub token is still `access_token_enc`. If the row was
// replaced or already deleted, nothing is deleted or revoked and false is returned.
bool end_hub_grant(const Pool& pool, std::int64_t user_id, const Bytes& access_token_enc) {
  auto lease = detail::PoolAccess::acquire_for_write(pool);
  SQLite::Database& db = lease.db();
  auto tx = step("starting end-of-grant transaction", [&] {
    return std::make_unique<SQLite::Transaction>(db, SQLite::TransactionBehavior::IMMEDIATE);
  });
  const bool deleted = step("deleting user hub token", [&] {
    SQLite::Statement st(db, "DELETE FROM hub_tokens WHERE user_id = ? AND access_token_enc = ?");
    bind_all(st, user_id, access_token_enc);
    // Only a single deleted row counts as the grant ending.
    return st.exec() == 1;
  });
  std::uint64_t revoked = 0;
  if (deleted) revoked = revoke_user_grants(db, user_id);
  // The commit also runs when nothing was deleted, ending an empty transaction.
  step("committing end-of-grant transaction", [&] { tx->commit(); });
  velmora::log::info(kTarget, "db: ended the user's Hub grant",
                     {{"user_id", user_id}, {"ended", deleted}, {"revoked", revoked}});
  return deleted;
}

std::int64_t count_active_access_tokens(const Pool& pool, std::int64_t user_id, std::int64_t now) {
  // expires_at >= now counts a token that expires exactly at `now` as active; value_or(0) covers
  // fetch_optional returning no row.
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

}  // namespace velmora_mcp::db
