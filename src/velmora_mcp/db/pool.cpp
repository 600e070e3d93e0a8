#include "velmora_mcp/db/pool.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/memory_account.hpp"
#include "velmora_mcp/db/connection.hpp"

namespace velmora_mcp::db {

using Clock = std::chrono::steady_clock;
using detail::Connection;

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::atomic<std::uint64_t> g_memory_seq{1};

bool is_uri_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The path as a SQLite URI path: every byte outside the safe set escaped, so
// '?', '#' and '%' in a file name stay part of the name.
std::string uri_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (is_uri_safe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct OpenSpec {
  std::string uri;
  int flags = 0;
  std::string vfs;
  bool memory = false;
  // Whether opening may create the database file: it is then created first,
  // private (D1), whatever the URL's other parameters.
  bool may_create_file = false;
  // Whether to switch a new database to write-ahead logging (the default VFS only).
  bool write_ahead_log = false;
};

OpenSpec open_spec(const ConnectOptions& options) {
  OpenSpec spec;
  spec.vfs = options.vfs;
  spec.memory = options.in_memory;
  bool read_only = options.mode == ConnectOptions::Mode::read_only;
  spec.flags =
      SQLITE_OPEN_URI | (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (options.cache == ConnectOptions::Cache::shared) spec.flags |= SQLITE_OPEN_SHAREDCACHE;
  if (options.cache == ConnectOptions::Cache::private_cache) spec.flags |= SQLITE_OPEN_PRIVATECACHE;

  std::vector<std::string> params;
  if (options.in_memory) {
    params.emplace_back("mode=memory");
    if (options.filename.empty()) {
      // A name of its own, so no other pool of this process shares it.
      spec.uri = fmt::format("file:velmora-mcp-memory-{}", g_memory_seq.fetch_add(1));
    } else {
      spec.uri = "file:" + uri_path(options.filename.string());
    }
  } else {
    std::string path = options.filename.string();
    // "file:///abs" keeps an absolute path absolute (an empty authority).
    spec.uri = (path.starts_with('/') ? "file://" : "file:") + uri_path(path);
    spec.may_create_file = !read_only && !options.immutable;
    spec.write_ahead_log = spec.may_create_file && options.vfs.empty();
  }
  if (options.immutable) params.emplace_back("immutable=1");
  for (std::size_t i = 0; i < params.size(); ++i) {
    spec.uri += (i == 0 ? "?" : "&") + params[i];
  }
  return spec;
}

// The state database holds secrets: when the file does not exist yet it is
// created here, readable by the owner only. SQLite gives its journal files the
// mode of the database file.
void create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Any other outcome (it exists, or cannot be created) is left to SQLite,
  // which opens the existing file or reports why it cannot.
}

// An existing database (or its write-ahead log) that others may read, made
// by an older version, another tool or a copy, is made private before it is
// used: it holds every user's Hub tokens.
void tighten_existing_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  const auto was = fmt::format("{:04o}", st.st_mode & 07777);
  if (::chmod(path.c_str(), st.st_mode & 0600) != 0) {
    velmora::log::warn("velmora_mcp::db",
                       "state database file is readable by others and could not be made private",
                       {{"path", path.string()}, {"mode", was}, {"error", std::strerror(errno)}});
    return;
  }
  velmora::log::warn("velmora_mcp::db", "state database file was readable by others; made it private (0600)",
                     {{"path", path.string()}, {"mode", was}});
}

}  // namespace

struct Pool::State {
  OpenSpec spec;
  PoolOptions settings;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Connection> idle;
  std::size_t open = 0;

  struct Waiter {
    std::optional<Connection> connection;
    bool may_open = false;
  };
  std::deque<Waiter*> waiters;

  // The write turn: held by one writer at a time, handed on in the order the
  // writers asked for it.
  std::mutex turn_mu;
  std::condition_variable turn_cv;
  bool turn_taken = false;
  std::deque<const void*> turn_waiters;

  void take_write_turn() {
    std::unique_lock lock(turn_mu);
    const int me = 0;
    turn_waiters.push_back(&me);
    const bool taken = turn_cv.wait_for(lock, settings.acquire_timeout,
                                        [&] { return !turn_taken && turn_waiters.front() == &me; });
    turn_waiters.erase(std::find(turn_waiters.begin(), turn_waiters.end(), &me));
    if (!taken) {
      turn_cv.notify_all();  // the next one may be first now
      throw velmora::Error("pool timed out while waiting for its turn to write");
    }
    turn_taken = true;
  }

  void give_back_write_turn() {
    {
      std::lock_guard lock(turn_mu);
      turn_taken = false;
    }
    turn_cv.notify_all();
  }

  Connection open_connection() const {
    auto db = std::make_unique<SQLite::Database>(spec.uri.c_str(), spec.flags, kBusyTimeoutMs,
                                                 spec.vfs.empty() ? nullptr : spec.vfs.c_str());
    db->exec("PRAGMA foreign_keys = ON");
    auto now = Clock::now();
    return Connection{std::move(db), now, now};
  }

  bool expired(const Connection& c, Clock::time_point now) const {
    if (spec.memory) return false;  // closing it would drop the database
    return now - c.created >= settings.max_lifetime || now - c.last_used >= settings.idle_timeout;
  }

  static bool healthy(const Connection& c) { return c.db && sqlite3_get_autocommit(c.db->getHandle()) != 0; }

  // Gives the capacity of a closed connection to the longest waiter.
  void hand_capacity_locked() {
    if (!waiters.empty() && open < settings.max_connections) {
      ++open;
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->may_open = true;
      cv.notify_all();
    }
  }

  void close_expired_idle_locked(Clock::time_point now) {
    auto it = std::remove_if(idle.begin(), idle.end(), [&](const Connection& c) { return expired(c, now); });
    auto closed = static_cast<std::size_t>(std::distance(it, idle.end()));
    idle.erase(it, idle.end());
    open -= closed;
    for (std::size_t i = 0; i < closed; ++i) hand_capacity_locked();
  }

  Connection open_counted(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    try {
      return open_connection();
    } catch (...) {
      lock.lock();
      --open;
      hand_capacity_locked();
      throw;
    }
  }

  Connection acquire() {
    std::unique_lock lock(mu);
    auto now = Clock::now();
    close_expired_idle_locked(now);
    if (waiters.empty()) {
      while (!idle.empty()) {
        Connection c = std::move(idle.back());
        idle.pop_back();
        if (healthy(c)) return c;
        --open;
      }
      if (open < settings.max_connections) {
        ++open;
        return open_counted(lock);
      }
    }
    Waiter me;
    waiters.push_back(&me);
    bool served =
        cv.wait_for(lock, settings.acquire_timeout, [&] { return me.connection.has_value() || me.may_open; });
    if (!served) {
      waiters.erase(std::find(waiters.begin(), waiters.end(), &me));
      throw velmora::Error("pool timed out while waiting for an open connection");
    }
    if (me.connection) return std::move(*me.connection);
    return open_counted(lock);
  }

  // Called by a lease's destructor: nothing here may be refused memory.
  void release(Connection c) {
    const velmora::memory::NoRefusal unfailing;
    bool usable = healthy(c);
    if (!usable && c.db) {
      // Left inside a transaction by a failed operation: undo it.
      try {
        c.db->exec("ROLLBACK");
        usable = healthy(c);
      } catch (const std::exception&) {
        usable = false;
      }
    }
    std::unique_lock lock(mu);
    auto now = Clock::now();
    c.last_used = now;
    if (!usable || (!spec.memory && now - c.created >= settings.max_lifetime)) {
      --open;
      hand_capacity_locked();
      lock.unlock();
      return;  // `c` closes here, outside the lock
    }
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->connection = std::move(c);
      cv.notify_all();
      return;
    }
    idle.push_back(std::move(c));
  }
};

Pool Pool::connect(const ConnectOptions& options, PoolOptions settings) {
  auto state = std::make_shared<State>();
  state->spec = open_spec(options);
  if (state->spec.memory) {
    // One connection for the life of the pool keeps the database alive.
    settings.max_connections = 1;
  }
  settings.max_connections = std::max<std::size_t>(settings.max_connections, 1);
  state->settings = settings;
  if (state->spec.may_create_file) {
    create_private_file(options.filename);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      tighten_existing_file(options.filename.string() + suffix);
    }
  }
  Connection first = state->open_connection();
  if (state->spec.write_ahead_log) {
    // Write-ahead logging, recorded in the file itself: readers and the one
    // writer no longer block each other, and a writer waiting for another
    // one waits out the busy timeout instead of failing at once with
    // "database is locked" (which the rollback journal does when a reader
    // wants to become a writer).
    first.db->exec("PRAGMA journal_mode = WAL");
  }
  state->idle.push_back(std::move(first));
  state->open = 1;
  return Pool(std::move(state));
}

std::size_t Pool::max_connections() const {
  return state_->settings.max_connections;
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

namespace detail {

Lease::Lease(std::shared_ptr<Pool::State> state, Connection connection, bool writer)
    : state_(std::move(state)), connection_(std::move(connection)), writer_(writer) {}

Lease::~Lease() {
  if (!state_) return;  // moved from
  if (connection_.db) state_->release(std::move(connection_));
  if (writer_) state_->give_back_write_turn();
}

Lease PoolAccess::acquire(const Pool& pool) {
  return Lease(pool.state_, pool.state_->acquire());
}

Lease PoolAccess::acquire_for_write(const Pool& pool) {
  // The turn before the connection: writers waiting for their turn hold no
  // connection that a reader could use meanwhile.
  pool.state_->take_write_turn();
  try {
    return Lease(pool.state_, pool.state_->acquire(), true);
  } catch (...) {
    pool.state_->give_back_write_turn();
    throw;
  }
}

std::size_t PoolAccess::writers_waiting(const Pool& pool) {
  std::lock_guard lock(pool.state_->turn_mu);
  return pool.state_->turn_waiters.size();
}

}  // namespace detail

}  // namespace velmora_mcp::db
