// Access and refresh tokens: their pairs, the rotation of a refresh token
// with its retry window, the revocation of a family, and the deletion of
// expired codes and tokens (queries.hpp).

#include "velmora_mcp/db/queries.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "velmora_mcp/db/connection.hpp"
#include "velmora_mcp/db/queries_internal.hpp"
#include "velmora_mcp/db/statement.hpp"
#include "velmora_mcp/db/user_clients.hpp"

namespace velmora_mcp::db {

using namespace detail;

namespace detail {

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

}  // namespace detail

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

  // Not rotated: find out why. A token is bound to its client: presented
  // under another client's id it is refused and revokes nothing, whatever
  // its age, as a request of that client tells nothing of the grant's own
  // holder. A revoked token of a disabled user was revoked by the disable. A token whose successor has been
  // used (rotated in its turn) comes back from its own client only as a reuse: a retry or a racing request
  // would have been handed that successor while it was unused, so whoever presents this token now is not the
  // one refreshing the grant. A token rotated moments ago whose successor is neither kept nor used (revoked
  // otherwise, or rotated before successors were kept) may still be a retry: refusing it alone loses nothing
  // the client still needs. Any other revoked token seen here was used before: treat it as stolen.
  struct Seen {
    RefreshToken token;
    std::optional<std::int64_t> rotated_at;
  };
  auto row = step("rotating refresh token", [&] {
    return fetch_optional(
        pool,
        [](const SQLite::Statement& st) {
          const auto& at = st.getColumn("rotated_at");
          return Seen{read_refresh_token(st),
                      at.isNull() ? std::nullopt : std::optional<std::int64_t>(at.getInt64())};
        },
        "SELECT * FROM refresh_tokens WHERE token_hash = ?", token_hash);
  });
  // Asked only of a revoked token of the client presenting it; the
  // successor is found through the index on rotated_from.
  auto successor_used = [&] {
    return step("rotating refresh token", [&] {
      return fetch_optional(
                 pool, read_first_i64,
                 "SELECT 1 FROM refresh_tokens WHERE rotated_from = ? AND rotated_at IS NOT NULL LIMIT 1",
                 token_hash)
          .has_value();
    });
  };
  if (!row) {
    result.outcome = RefreshRotation::Outcome::invalid;
  } else if (row->token.client_id != client_id) {
    result.outcome = row->token.revoked            ? RefreshRotation::Outcome::revoked_other_client
                     : row->token.expires_at < now ? RefreshRotation::Outcome::invalid
                                                   : RefreshRotation::Outcome::wrong_client;
  } else if (auto user = row->token.revoked ? get_user_by_id(pool, row->token.user_id) : std::nullopt;
             user && user->status != "active") {
    result.token = std::move(row->token);
    result.user = std::move(user);
    result.outcome = RefreshRotation::Outcome::user_disabled;
  } else if (row->token.revoked && successor_used()) {
    revoke_refresh_token_family(pool, token_hash);
    result.outcome = RefreshRotation::Outcome::reused;
  } else if (row->token.revoked && row->rotated_at && now - *row->rotated_at <= kRefreshRetryWindow) {
    velmora::log::info(kTarget, "db: refresh token presented again right after its rotation");
    result.outcome = RefreshRotation::Outcome::retried;
  } else if (row->token.revoked) {
    revoke_refresh_token_family(pool, token_hash);
    result.outcome = RefreshRotation::Outcome::reused;
  } else {
    // Live and of this client, yet not rotated above: it expired.
    result.outcome = RefreshRotation::Outcome::invalid;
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

}  // namespace velmora_mcp::db
