/*
 * Runs the store's periodic deletions in a fixed order and drives them from a background thread.
 * `housekeep` checks the stop callback between steps, so a stop request leaves the later steps for
 * a later pass. The thread and the destructor share `State`: the destructor sets `stopping` under
 * the mutex and notifies. That both ends the interval wait and makes the callback given to
 * `housekeep` return true in the middle of a pass.
 */
#include "velmora_mcp/db/housekeeping.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace velmora_mcp::db {
namespace {

constexpr std::string_view kTarget = "velmora_mcp::db";

}  // namespace

void housekeep(const Pool& pool, const HousekeepingRules& rules, std::int64_t now,
               const std::function<bool()>& stop) {
  delete_unused_oauth_clients(pool, now - rules.unused_client_lifetime_seconds, rules.max_unused_clients,
                              stop);
  if (stop && stop()) return;
  delete_expired_grants(pool, now - rules.expired_kept_seconds, stop);
  if (stop && stop()) return;
  // A successor kept for a retry is a live secret: it stays no longer than
  // the retry it serves.
  forget_kept_successors(pool, now - kRefreshRetryWindow);
  if (stop && stop()) return;
  delete_expired_sign_in_states(pool, now, stop);
  velmora::log::debug(kTarget, "db: housekeeping done");
}

struct Housekeeper::State {
  std::mutex mutex;
  std::condition_variable stop_asked;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

Housekeeper::Housekeeper(Pool pool, HousekeepingRules rules, std::chrono::milliseconds interval,
                         std::function<std::int64_t()> now)
    : state_(std::make_unique<State>()) {
  // The raw `State` pointer stays valid for the whole thread because the destructor joins before
  // `state_` is freed.
  state_->thread = std::thread([state = state_.get(), pool = std::move(pool), rules, interval,
                                now = std::move(now)] {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
      // The mutex is released for the pass, so the destructor can take it and set `stopping`
      // without waiting for the pass to finish.
      lock.unlock();
      try {
        housekeep(pool, rules, now(), [state] { return state->stopping.load(); });
      } catch (const std::exception& e) {
        velmora::log::warn(kTarget, "db: housekeeping failed", {{"error", velmora::format_error_report(e)}});
      }
      lock.lock();
      // The predicate covers a stop requested before the wait began and spurious wakeups;
      // otherwise the loop resumes after `interval`.
      state->stop_asked.wait_for(lock, interval, [&] { return state->stopping.load(); });
    }
  });
}

Housekeeper::~Housekeeper() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stop_asked.notify_all();
  state_->thread.join();
}

}  // namespace velmora_mcp::db
