#pragma once
// Internal to the state store: borrowing a connection from the pool. Only the
// store's own operations (queries.cpp, migrate.cpp) include this header; no
// other code runs SQL.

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
// connection given back inside an open transaction is rolled back first.
class Lease {
 public:
  Lease(std::shared_ptr<Pool::State> state, Connection connection);
  ~Lease();
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  SQLite::Database& db() { return *connection_.db; }

 private:
  std::shared_ptr<Pool::State> state_;
  Connection connection_;
};

class PoolAccess {
 public:
  // Waits for a free connection (first come, first served) or opens one.
  // Throws velmora::Error when none is free within the acquire timeout.
  static Lease acquire(const Pool& pool);
};

}  // namespace velmora_mcp::db::detail
