#include "velmora_mcp/web/sign_in_states.hpp"

namespace velmora_mcp::web {

SpentSignInStates::SpentSignInStates(std::size_t capacity) : capacity_(capacity) {}

bool SpentSignInStates::spend(std::string_view state, std::int64_t expires_at, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // States of expired sessions: their cookies open no more.
  while (!spent_.empty() && spent_.begin()->first <= now) spent_.erase(spent_.begin());
  if (expires_at <= forgotten_until_) return false;
  if (!spent_.emplace(expires_at, std::string(state)).second) return false;
  if (spent_.size() > capacity_) {
    forgotten_until_ = spent_.begin()->first;
    spent_.erase(spent_.begin());
  }
  return true;
}

}  // namespace velmora_mcp::web
