#pragma once
// Housekeeping of the state store, so that its cost stays flat as it ages:
// OAuth clients that were never used go after a while (and beyond a bound),
// codes and tokens go some time after their own expiry, spent sign-in
// states as soon as their sign-in has expired, and the successors kept for
// the retry of a refresh once its window has passed. It runs on a thread of its
// own, once at start and then at an interval, never on the path of a
// request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "velmora_mcp/db/pool.hpp"

namespace velmora_mcp::db {

struct HousekeepingRules {
  // A client that never received a code is deleted this long after its
  // registration, and at most this many such clients are kept (the oldest
  // go first; each registration keeps the bound too, so the sweep finds an
  // excess only in a store an older version left).
  std::int64_t unused_client_lifetime_seconds = 24 * 3600;
  std::uint64_t max_unused_clients = 10'000;
  // Codes and tokens are deleted this long after they expired.
  std::int64_t expired_kept_seconds = 24 * 3600;
};

// One pass over the store at `now` (unix seconds); every deletion ends
// early, between two batches, once `stop` (when given) returns true. Logs
// "db: housekeeping done" at debug level at the end of a whole pass.
void housekeep(const Pool& pool, const HousekeepingRules& rules, std::int64_t now,
               const std::function<bool()>& stop = {});

// Runs `housekeep` at once and then every `interval` on its own thread, until
// it is destroyed (which cuts a pass in progress short and joins the thread).
// A failed pass is logged and the next one comes at its time.
class Housekeeper {
 public:
  Housekeeper(Pool pool, HousekeepingRules rules, std::chrono::milliseconds interval,
              std::function<std::int64_t()> now);
  ~Housekeeper();
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora_mcp::db
