#pragma once
// Internal to the state store: borrowing a connection from the pool. Only the
// store's own operations (the files of operations queries.hpp declares,
// migrate.cpp) include this header; no other code runs SQL.

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <memory>

#include "velmora_mcp/db/pool.hpp"

namespace velmora_mcp::db::detail {

struct Connection {
  std::unique_ptr<SQLite::Database> db;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point last_used;
};

// A borrowed connection, given back to the pool when the lease ends. A
// connection given back inside an open transaction is rolled back first. A
// writer's lease also holds the pool's write turn until it ends.
class Lease {
 public:
  Lease(std::shared_ptr<Pool::State> state, Connection connection, bool writer = false);
  ~Lease();
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  SQLite::Database& db() { return *connection_.db; }

 private:
  std::shared_ptr<Pool::State> state_;
  Connection connection_;
  bool writer_ = false;
};

class PoolAccess {
 public:
  // Waits for a free connection (first come, first served) or opens one.
  // Throws velmora::Error when none is free within the acquire timeout.
  static Lease acquire(const Pool& pool);
  // The same for a statement or transaction that writes: first the pool's
  // write turn, then a connection. SQLite lets one writer in at a time and
  // makes the others retry after growing sleeps, so under many writers an
  // unlucky one could wait for seconds; the turns are taken first come,
  // first served instead, and SQLite's wait is left to other processes.
  // A writer must not acquire another lease while it holds this one.
  static Lease acquire_for_write(const Pool& pool);
  // Writers waiting for their turn now (for tests of the order of turns).
  static std::size_t writers_waiting(const Pool& pool);
};

}  // namespace velmora_mcp::db::detail
