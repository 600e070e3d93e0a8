#pragma once
// The state store's connection pool: a cheaply copied, thread-safe handle.
//
// Every operation of the store (queries.hpp) takes the pool, borrows one
// connection for the length of its statement and gives it back. Borrowing
// blocks: at most `max_connections` connections exist, callers wait first
// come, first served, and give up after `acquire_timeout`. The calls are
// synchronous: the HTTP service runs them on its worker pool, never on an I/O
// thread.
//
// An in-memory database exists only while a connection to it is open, so a
// pool over one has exactly one connection that stays open as long as the
// pool does.

#include <chrono>
#include <cstddef>
#include <memory>

#include "velmora_mcp/db/url.hpp"

namespace velmora_mcp::db {

namespace detail {
class PoolAccess;
class Lease;
}  // namespace detail

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  // An idle connection is closed after this long unused...
  std::chrono::seconds idle_timeout{600};
  // ... and any connection is replaced after this long open.
  std::chrono::seconds max_lifetime{1800};
};

class Pool {
 public:
  // Opens the first connection and keeps it. Every connection is opened with
  // create-if-missing (unless read-only), foreign keys on and a 5-second busy
  // timeout. A new database file is created with mode 0600. Throws on failure.
  static Pool connect(const ConnectOptions& options, PoolOptions settings = {});

  std::size_t max_connections() const;
  // Connections currently open, idle or borrowed.
  std::size_t open_connections() const;

 private:
  struct State;
  explicit Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  friend class detail::PoolAccess;
  friend class detail::Lease;
};

}  // namespace velmora_mcp::db
