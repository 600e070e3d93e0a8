/*
 * Keeps, per user, the clients holding that user's grants, ordered by a per-user counter.
 * record_grant moves a client to the top of that order whenever a code or token is stored.
 * evict_least_recent_clients runs in the same write transaction and trims the user back toward
 * `max_clients` by removing the lowest-ordered clients. log_evicted reports the result only after
 * commit, so no log line describes a rolled-back eviction.
 */
#include "velmora_mcp/db/user_clients.hpp"

#include <string>
#include <vector>

#include "common/log.hpp"
#include "velmora_mcp/db/statement.hpp"

namespace velmora_mcp::db::detail {

// Example: a user whose rows hold 1, 2 and 3 gets 4 for the next grant, whether the client is new
// or already listed; the upsert moves an existing row to the new value.
void record_grant(SQLite::Database& db, std::int64_t user_id, std::string_view client_id) {
  // A per-user sequence rather than a time: grants within one second keep
  // their order, and a clock set back cannot reorder them.
  run(db,
      "INSERT INTO user_clients (user_id, client_id, last_grant) VALUES (?1, ?2, "
      "(SELECT COALESCE(MAX(last_grant), 0) + 1 FROM user_clients WHERE user_id = ?1)) "
      "ON CONFLICT (user_id, client_id) DO UPDATE SET last_grant = excluded.last_grant",
      user_id, client_id);
}

std::vector<EvictedClient> evict_least_recent_clients(SQLite::Database& db, std::int64_t user_id,
                                                      std::uint64_t max_clients) {
  std::int64_t held = 0;
  {
    SQLite::Statement count(db, "SELECT COUNT(*) FROM user_clients WHERE user_id = ?");
    bind_all(count, user_id);
    count.executeStep();
    held = count.getColumn(0).getInt64();
  }
  std::vector<EvictedClient> evicted;
  // At or under the cap, nothing is read or deleted.
  if (held <= static_cast<std::int64_t>(max_clients)) return evicted;
  std::vector<std::string> least_recent;
  {
    SQLite::Statement oldest(db,
                             "SELECT client_id FROM user_clients WHERE user_id = ? "
                             "ORDER BY last_grant LIMIT ?");
    // Holding 12 with a cap of 10 asks for the 2 oldest. At most kHousekeepingBatch go per call,
    // so a larger excess shrinks over later grants.
    bind_all(oldest, user_id,
             std::min<std::int64_t>(held - static_cast<std::int64_t>(max_clients), kHousekeepingBatch));
    while (oldest.executeStep()) least_recent.push_back(oldest.getColumn(0).getString());
  }
  for (const auto& client_id : least_recent) {
    // The user's own row is removed first, so the check below sees only other users' rows.
    run(db, "DELETE FROM user_clients WHERE user_id = ? AND client_id = ?", user_id, client_id);
    SQLite::Statement others(db, "SELECT 1 FROM user_clients WHERE client_id = ? LIMIT 1");
    bind_all(others, client_id);
    const bool shared = others.executeStep();
    if (shared) {
      run(db, "DELETE FROM authorization_codes WHERE client_id = ? AND user_id = ?", client_id, user_id);
      run(db, "DELETE FROM access_tokens WHERE client_id = ? AND user_id = ?", client_id, user_id);
      run(db, "DELETE FROM refresh_tokens WHERE client_id = ? AND user_id = ?", client_id, user_id);
    } else {
      // Its codes and tokens go with it (they all are this user's).
      run(db, "DELETE FROM oauth_clients WHERE client_id = ?", client_id);
    }
    // `deleted` is true exactly when the oauth_clients row was removed.
    evicted.push_back({client_id, !shared});
  }
  return evicted;
}

void log_evicted(std::int64_t user_id, const std::vector<EvictedClient>& evicted) {
  for (const auto& client : evicted) {
    velmora::log::info(
        kTarget, "db: the user's least recently used client lost the user's grants",
        {{"user_id", user_id}, {"client_id", client.client_id}, {"client_deleted", client.deleted}});
  }
}

}  // namespace velmora_mcp::db::detail
