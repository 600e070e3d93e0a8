#pragma once
// The MCP sessions of the HTTP service, kept in memory only: a restart ends
// them all (clients initialize again; their OAuth tokens stay valid).
//
// A session belongs to the user who opened it: asked for by another user it
// is unknown. It ends when its client deletes it, when it has been idle (no
// request running) for the idle limit, or when its user opens one more than
// the per-user cap allows (the one idle longest goes first). An ended id
// stays unknown.
//
// Thread-safe: the table is guarded by one mutex held only for table work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmora_mcp/session.hpp"

namespace velmora_mcp::web {

using Clock = std::chrono::steady_clock;

struct McpSessionLimits {
  std::chrono::seconds idle_limit = std::chrono::minutes(30);
  std::size_t max_per_user = 64;
  // Injectable for tests.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Whose session: the user id of the request's principal, or nothing on a
// server without the bearer check.
using SessionOwner = std::optional<std::int64_t>;

class McpSessions {
 public:
  class Entry;

  // Marks a session busy for the length of one request: a busy session is
  // never idle. Copies share the mark.
  class Busy {
   public:
    Busy(const McpSessions& table, std::shared_ptr<Entry> entry);

   private:
    std::shared_ptr<void> mark_;
  };

  class Entry {
   public:
    Entry(std::string id, SessionOwner owner, std::shared_ptr<server::Session> session);

    const std::string& id() const { return id_; }
    const SessionOwner& owner() const { return owner_; }
    server::Session& session() { return *session_; }
    // Ids of the events this session sends, unique within the session.
    std::uint64_t next_event_id() { return ++events_; }

   private:
    friend class McpSessions;
    friend class Busy;
    std::string id_;
    SessionOwner owner_;
    std::shared_ptr<server::Session> session_;
    std::atomic<std::uint64_t> events_{0};
    // Guarded by the table's mutex.
    Clock::time_point last_active_;
    unsigned busy_ = 0;
  };

  explicit McpSessions(McpSessionLimits limits = {});
  ~McpSessions();
  McpSessions(const McpSessions&) = delete;
  McpSessions& operator=(const McpSessions&) = delete;

  // Adds an initialized session under a fresh id (32 random bytes,
  // base64url), first ending the owner's idle-longest session when the
  // owner is at the cap.
  std::shared_ptr<Entry> open(SessionOwner owner, std::shared_ptr<server::Session> session);

  // The owner's live session with that id, marked active now; null when the
  // id is unknown, ended, idle past the limit or another owner's.
  std::shared_ptr<Entry> find(std::string_view id, const SessionOwner& owner);

  // Ends the owner's session; false when find() would not have found it.
  bool end(std::string_view id, const SessionOwner& owner);

  // Ends every session idle past the limit; returns how many.
  std::size_t sweep();

  std::size_t size() const;
  const McpSessionLimits& limits() const { return shared_->limits; }

 private:
  // What a Busy mark needs after the table is gone (a request abandoned at
  // shutdown may end later).
  struct Shared {
    McpSessionLimits limits;
    std::mutex mutex;
  };

  bool expired(const Entry& entry, Clock::time_point now) const;

  std::shared_ptr<Shared> shared_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> sessions_;  // guarded by shared_->mutex
};

}  // namespace velmora_mcp::web
