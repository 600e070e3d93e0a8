// The spent Hub sign-in states (queries.hpp): one row each, from the
// callback that spent it until its sign-in expires.

#include "common/log.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/db/statement.hpp"

namespace velmora_mcp::db {

using namespace detail;

SignInStateSpend spend_sign_in_state(const Pool& pool, std::string_view state_hash, std::int64_t expires_at,
                                     const std::function<std::int64_t()>& now) {
  if (expires_at < now()) return SignInStateSpend::expired;
  const auto spend = step("spending sign-in state", [&] {
    auto lease = PoolAccess::acquire_for_write(pool);
    // Housekeeping deletes in the write turn too, the states expired by its
    // own clock: read after it, this clock refuses every state it deleted.
    if (expires_at < now()) return SignInStateSpend::expired;
    return run(lease.db(),
               "INSERT INTO spent_sign_in_states (state_hash, expires_at) VALUES (?, ?) "
               "ON CONFLICT (state_hash) DO NOTHING",
               state_hash, expires_at) == 1
               ? SignInStateSpend::spent
               : SignInStateSpend::used_already;
  });
  velmora::log::debug(kTarget, "db: spent sign-in state", {{"first", spend == SignInStateSpend::spent}});
  return spend;
}

std::uint64_t delete_expired_sign_in_states(const Pool& pool, std::int64_t now,
                                            const std::function<bool()>& stop) {
  const auto deleted = step("deleting expired sign-in states", [&] {
    return delete_in_batches_of(
        kSignInStateBatch, pool, stop, kNoBudget,
        "DELETE FROM spent_sign_in_states WHERE state_hash IN (SELECT state_hash FROM "
        "spent_sign_in_states WHERE expires_at < ? LIMIT ?)",
        now);
  });
  if (deleted > 0) velmora::log::info(kTarget, "db: deleted expired sign-in states", {{"count", deleted}});
  return deleted;
}

}  // namespace velmora_mcp::db
