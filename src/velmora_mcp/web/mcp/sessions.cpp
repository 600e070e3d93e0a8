/*
 * Keeps the in-memory session table. open, find, end and sweep each take the shared mutex and drop
 * expired entries they meet. A Busy mark holds a session's request count above zero so it cannot
 * expire mid-request. The limits and the mutex sit in a separately shared block, so a mark
 * released after the table is destroyed still has a mutex and clock to use.
 */
#include "velmora_mcp/web/mcp/sessions.hpp"

#include <vector>

#include "common/log.hpp"
#include "velmora_mcp/crypto.hpp"

namespace velmora_mcp::web {
namespace {

constexpr std::string_view log_target = "velmora_mcp::web";

}  // namespace

McpSessions::Entry::Entry(std::string id, SessionOwner owner, std::shared_ptr<server::Session> session)
    : id_(std::move(id)), owner_(owner), session_(std::move(session)) {}

McpSessions::Busy::Busy(const McpSessions& table, std::shared_ptr<Entry> entry) {
  auto shared = table.shared_;
  {
    std::lock_guard lock(shared->mutex);
    ++entry->busy_;
    entry->last_active_ = shared->limits.now();
  }
  // A null shared_ptr with a deleter runs that deleter when its last copy goes, so copies of a
  // mark count as one request. The deleter captures the shared block and the entry so it can
  // outlive the table.
  mark_ = std::shared_ptr<void>(nullptr, [shared, entry = std::move(entry)](void*) {
    std::lock_guard lock(shared->mutex);
    --entry->busy_;
    entry->last_active_ = shared->limits.now();
  });
}

McpSessions::McpSessions(McpSessionLimits limits) : shared_(std::make_shared<Shared>()) {
  shared_->limits = std::move(limits);
}

McpSessions::~McpSessions() = default;

bool McpSessions::expired(const Entry& entry, Clock::time_point now) const {
  // Expired means no request running and idle for at least the limit. With 30 minutes, an entry
  // last active at t expires at exactly t + 30 min.
  return entry.busy_ == 0 && now - entry.last_active_ >= shared_->limits.idle_limit;
}

std::shared_ptr<McpSessions::Entry> McpSessions::open(SessionOwner owner,
                                                      std::shared_ptr<server::Session> session) {
  // The id is drawn before the lock is taken, so random generation does not hold up other table
  // work.
  auto entry = std::make_shared<Entry>(crypto::generate_random_base64url(32), owner, std::move(session));
  std::lock_guard lock(shared_->mutex);
  const auto now = shared_->limits.now();
  entry->last_active_ = now;
  std::size_t held = 0;
  std::shared_ptr<Entry> victim;
  auto better_victim = [](const Entry& candidate, const Entry& current) {
    // Idle ones first, then the one whose last activity lies furthest back.
    if ((candidate.busy_ == 0) != (current.busy_ == 0)) return candidate.busy_ == 0;
    return candidate.last_active_ < current.last_active_;
  };
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto& other = it->second;
    if (expired(*other, now)) {
      it = sessions_.erase(it);
      continue;
    }
    if (other->owner_ == owner) {
      ++held;
      if (!victim || better_victim(*other, *victim)) victim = other;
    }
    ++it;
  }
  // With a cap of 64 and 64 live sessions held, one is erased and the new one makes 64 again. If
  // all of them are busy, the one inactive longest still goes.
  if (victim && held >= shared_->limits.max_per_user) {
    velmora::log::info(log_target, "ended the user's longest idle MCP session: too many open sessions",
                       {{"max_sessions", static_cast<std::uint64_t>(shared_->limits.max_per_user)}});
    sessions_.erase(victim->id_);
  }
  sessions_.emplace(entry->id_, entry);
  return entry;
}

std::shared_ptr<McpSessions::Entry> McpSessions::find(std::string_view id, const SessionOwner& owner) {
  std::lock_guard lock(shared_->mutex);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return nullptr;
  const auto now = shared_->limits.now();
  // An expired entry is erased even when another owner asked for it. Another owner's live entry is
  // left untouched and reported as absent.
  if (expired(*it->second, now)) {
    sessions_.erase(it);
    return nullptr;
  }
  if (it->second->owner_ != owner) return nullptr;
  it->second->last_active_ = now;
  return it->second;
}

bool McpSessions::end(std::string_view id, const SessionOwner& owner) {
  std::lock_guard lock(shared_->mutex);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return false;
  const bool live = !expired(*it->second, shared_->limits.now());
  if (live && it->second->owner_ != owner) return false;
  sessions_.erase(it);
  return live;
}

std::size_t McpSessions::sweep() {
  std::lock_guard lock(shared_->mutex);
  const auto now = shared_->limits.now();
  return std::erase_if(sessions_, [&](const auto& item) { return expired(*item.second, now); });
}

std::size_t McpSessions::size() const {
  std::lock_guard lock(shared_->mutex);
  return sessions_.size();
}

}  // namespace velmora_mcp::web
