#pragma once
// Internal to the state store: the clients each user holds grants in, with
// the order of their latest grant to that user (a code issued, a token pair
// issued or refreshed), so that a user's least recently used client is found
// through an index, never by reading every client. Every statement that
// stores a code or token of a user records its client here, inside the same
// transaction.

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_mcp::db::detail {

// Makes `client_id` the most recently used client of the user.
void record_grant(SQLite::Database& db, std::int64_t user_id, std::string_view client_id);

// While the user holds grants in more than `max_clients` clients, the least
// recently used one loses the user's codes and tokens; it is deleted too
// unless another user holds grants in it (a deletion would take theirs).
struct EvictedClient {
  std::string client_id;
  bool deleted = false;
};
std::vector<EvictedClient> evict_least_recent_clients(SQLite::Database& db, std::int64_t user_id,
                                                      std::uint64_t max_clients);

// Logs what `evict_least_recent_clients` did, once its transaction committed.
void log_evicted(std::int64_t user_id, const std::vector<EvictedClient>& evicted);

}  // namespace velmora_mcp::db::detail
