/*
 * Fires at most once under the mutex: fire swaps out the callbacks queued by on_fire and runs them
 * after unlocking, so a callback may call fired or on_fire without deadlock, while on_fire after
 * firing runs its callback at once.
 */
#include "velmora_mcp/shutdown.hpp"

namespace velmora_mcp {

void ShutdownTrigger::fire() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& f : callbacks) f();
}

bool ShutdownTrigger::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void ShutdownTrigger::on_fire(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      callbacks_.push_back(std::move(f));
      return;
    }
  }
  f();
}

std::shared_ptr<ShutdownTrigger> shutdown_signal() {
  return std::make_shared<ShutdownTrigger>(true);
}

}  // namespace velmora_mcp
