// Authorization codes: their issue, and their redemption at the token
// endpoint (queries.hpp).

#include "velmora_mcp/db/queries.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdint>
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

// Authorization codes

std::uint64_t insert_authorization_code(const Pool& pool, std::string_view code_hash,
                                        std::string_view client_id, std::int64_t user_id,
                                        std::string_view redirect_uri,
                                        const std::optional<std::string>& code_challenge,
                                        const std::optional<std::string>& scope, std::int64_t expires_at,
                                        std::uint64_t max_clients_per_user) {
  // The write lease and the IMMEDIATE transaction take the write lock at the start, so the insert,
  // the client mark, the grant and the eviction commit together. If any of them throws, the
  // transaction is destroyed uncommitted and SQLiteCpp rolls it back.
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
    // The evicted clients are returned out of the transaction and logged only after the commit has
    // succeeded.
    auto least_recent = evict_least_recent_clients(db, user_id, max_clients_per_user);
    tx.commit();
    return least_recent;
  });
  velmora::log::info(kTarget, "db: issued authorization code",
                     {{"client_id", client_id}, {"user_id", user_id}});
  log_evicted(user_id, evicted);
  // The caller receives the number of evicted clients, not the code.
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

// The conditional UPDATE can succeed once only: a second call finds used = 1 and returns false. A
// code is still valid at the exact second its expires_at equals now.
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

// Redeems a code under one write lease and an IMMEDIATE transaction. A valid code becomes redeemed
// or user_inactive, an unknown or unused-but-expired code becomes expired, and a code already used
// becomes reused, which revokes the tokens issued for it.
CodeRedemption redeem_authorization_code(const Pool& pool, std::string_view code_hash, std::int64_t now,
                                         const TokenPair& pair) {
  CodeRedemption result;
  std::optional<std::string> issued_with;  // a used code: the refresh token issued for it
  {
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    // The transaction lives in a unique_ptr so it can be created inside the step's error context
    // and committed later, in a separate step.
    auto tx = step("redeeming authorization code", [&] {
      return std::make_unique<SQLite::Transaction>(db, SQLite::TransactionBehavior::IMMEDIATE);
    });
    struct Owner {
      std::string client_id;
      std::int64_t user_id = 0;
    };
    auto owner = step("consuming authorization code", [&] {
      // UPDATE ... RETURNING checks and marks the code in one statement, and records the refresh
      // hash so a later reuse can find the token family.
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
        // A missing user row, or any status other than "active", counts as inactive.
        return st.executeStep() && st.getColumn(0).getString() == "active";
      });
      if (active) {
        step("issuing token pair",
             [&] { insert_pair(db, owner->client_id, owner->user_id, pair, std::nullopt); });
      }
      // The commit also happens when the user is inactive, so the code is spent even though no
      // tokens were issued.
      step("committing code redemption", [&] { tx->commit(); });
      result.outcome = active ? CodeRedemption::Outcome::redeemed : CodeRedemption::Outcome::user_inactive;
      velmora::log::info(kTarget, "db: redeemed authorization code",
                         {{"user_id", owner->user_id}, {"issued", active}});
      return result;
    }
    // No row was updated, so the code's state tells an unknown or expired code apart from one
    // presented again.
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
    // The transaction is left uncommitted here; nothing was changed, so it rolls back when the
    // block ends.
    if (!seen || !seen->first) {
      result.outcome = CodeRedemption::Outcome::expired;
      return result;
    }
    issued_with = std::move(seen->second);
  }  // the transaction ends without a change
  // Revocation runs after the block, once the lease and the transaction have been released;
  // revoke_refresh_token_family is given the pool, not this connection.
  result.outcome = CodeRedemption::Outcome::reused;
  std::uint64_t revoked = 0;
  // A code spent by consume_authorization_code has no refresh_token_hash, so nothing is revoked
  // and the warning reports 0.
  if (issued_with) revoked = revoke_refresh_token_family(pool, *issued_with);
  velmora::log::warn(kTarget, "db: authorization code presented again; its tokens are revoked",
                     {{"revoked", revoked}});
  return result;
}

}  // namespace velmora_mcp::db
