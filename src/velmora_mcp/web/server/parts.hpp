#pragma once
// The server-wide parts that every connection is given: the table of open
// connections, the ledger of request memory and the trim that gives freed
// memory back, the pools that run handlers and tool calls,
// the route table, and the flags of shutdown. The service owns them.

#include <atomic>
#include <chrono>
#include <functional>

#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/connection_table.hpp"
#include "velmora_mcp/web/server/ledger.hpp"

namespace velmora_mcp {
class WorkerPool;
class ToolCallQueue;
}  // namespace velmora_mcp

namespace velmora_mcp::web {

class Router;
struct Connection;
class MemoryTrim;

struct ShutdownFlags {
  // Set the moment shutdown is asked for: every answer from then on closes
  // its connection.
  std::atomic<bool> closing{false};
  // Set once shutdown has begun: no connection starts another request.
  std::atomic<bool> stopping{false};
  // Set at the end of the shutdown grace: calls still running end with the
  // shutdown error.
  std::atomic<bool> ending_calls{false};
};

// How long a client may leave an answer's waiting bytes untaken: past
// `quiet_after` its connection is quiet for the cap, past `stalled_after`
// the answer ends.
struct WriteBounds {
  std::chrono::milliseconds quiet_after = kWriteQuietAfter;
  std::chrono::milliseconds stalled_after = kWriteTimeout;
};

struct ServerParts {
  ConnectionTable<Connection>& connections;
  Ledger& ledger;
  MemoryTrim& trim;
  // The bearer check and session set-up: nothing anonymous runs here.
  WorkerPool& pool;
  // Route handlers without a checked bearer (registration, token,
  // authorization, admin pages), with a bounded queue: a crowd of them holds
  // only these threads and this queue.
  WorkerPool& anonymous;
  // Routes that wait on Hub (the sign-in callback): a slow Hub holds only
  // these threads, never the bearer check or session set-up.
  WorkerPool& sign_in;
  ToolCallQueue& tool_calls;
  const Router& router;
  ShutdownFlags& flags;
  // Runs when the last connection has closed during shutdown.
  std::function<void()> all_closed;
  WriteBounds writes;
};

}  // namespace velmora_mcp::web
