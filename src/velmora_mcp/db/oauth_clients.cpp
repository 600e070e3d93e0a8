// The registered OAuth clients, and the deletion of those never used
// (queries.hpp).

#include "velmora_mcp/db/queries.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "velmora_mcp/db/connection.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries_internal.hpp"
#include "velmora_mcp/db/statement.hpp"

namespace velmora_mcp::db {

using namespace detail;

// OAuth clients

void insert_oauth_client(const Pool& pool, std::string_view client_id,
                         const std::optional<std::string>& client_secret_hash, std::string_view redirect_uris,
                         const std::optional<std::string>& client_name,
                         const std::optional<std::string>& metadata) {
  // `client_id` is the primary key, so a duplicate id makes the insert fail rather than replace a
  // client; `used` starts at its schema default of 0.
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

// Ordering by `created_at` and then `rowid` follows the partial index and breaks ties between
// clients registered in the same second in a fixed way.
constexpr Sql kDeleteOldestUnused = VELMORA_UNUSED_CLIENTS "ORDER BY o.created_at, o.rowid LIMIT ?)";
constexpr Sql kDeleteUnusedCreatedBefore =
    VELMORA_UNUSED_CLIENTS "AND o.created_at < ? ORDER BY o.created_at, o.rowid LIMIT ?)";

#undef VELMORA_UNUSED_CLIENTS

// This counts every client with `used = 0`, including ones skipped by the deletes because they
// still hold a code or token. A trim can therefore delete fewer rows than the excess it computed.
constexpr Sql kCountUnused =
    "SELECT COUNT(*) FROM oauth_clients INDEXED BY idx_oauth_clients_unused_created_at WHERE used = 0";

std::int64_t count_unused(SQLite::Database& db) {
  SQLite::Statement st(db, kCountUnused.text);
  // COUNT(*) always yields one row, so the step is not checked.
  st.executeStep();
  return st.getColumn(0).getInt64();
}

}  // namespace

std::uint64_t register_oauth_client(const Pool& pool, std::string_view client_id,
                                    std::string_view redirect_uris,
                                    const std::optional<std::string>& client_name, std::uint64_t max_unused) {
  const std::uint64_t deleted = step("registering oauth client", [&] {
    // The write turn and the IMMEDIATE transaction make the insert, the count and the trim commit
    // or roll back together.
    auto lease = detail::PoolAccess::acquire_for_write(pool);
    SQLite::Database& db = lease.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(db,
                             "INSERT INTO oauth_clients (client_id, redirect_uris, client_name, created_at) "
                             "VALUES (?, ?, ?, ?)");
    bind_all(insert, client_id, redirect_uris, client_name, now_unix());
    insert.exec();
    std::uint64_t n = 0;
    // The count runs after the insert inside the same transaction, so it includes the new client.
    const auto unused = static_cast<std::uint64_t>(count_unused(db));
    if (unused > max_unused) {
      SQLite::Statement trim(db, kDeleteOldestUnused.text);
      // The excess is capped at `kHousekeepingBatch`. For example, with `max_unused` 10,000 and
      // 10,003 counted, LIMIT 3 is bound; any excess above the cap is left for the housekeeping
      // sweep.
      bind_all(trim, std::min<std::uint64_t>(unused - max_unused, kHousekeepingBatch));
      // `exec` returns the number of rows the DELETE changed.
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
    // The age rule runs first, so the count taken afterwards sees only what it left. The bound
    // then removes just the remaining excess. For example, with `keep` 10,000 and 10,500 left, the
    // 500 oldest eligible clients are deleted.
    std::uint64_t n = delete_in_batches(pool, stop, kNoBudget, kDeleteUnusedCreatedBefore, created_before);
    // A stop between the two stages returns the deletions made so far.
    if (stop && stop()) return n;
    const auto unused =
        static_cast<std::uint64_t>(fetch_optional(pool, read_first_i64, kCountUnused).value_or(0));
    // The comparison guards the unsigned subtraction from wrapping around.
    if (unused > keep) n += delete_in_batches(pool, stop, unused - keep, kDeleteOldestUnused);
    return n;
  });
  if (deleted > 0) velmora::log::info(kTarget, "db: deleted unused oauth clients", {{"count", deleted}});
  return deleted;
}

std::optional<OAuthClient> get_oauth_client(const Pool& pool, std::string_view client_id) {
  auto client = step("fetching oauth client", [&] {
    // Returns nullopt for an unknown `client_id`.
    return fetch_optional(pool, read_oauth_client, "SELECT * FROM oauth_clients WHERE client_id = ?",
                          client_id);
  });
  velmora::log::debug(kTarget, "db: get oauth client",
                      {{"client_id", client_id}, {"found", client.has_value()}});
  return client;
}

}  // namespace velmora_mcp::db
