#include "velmora_mcp/web/sign_in_states.hpp"

namespace velmora_mcp::web {

SpentSignInStates::SpentSignInStates(std::size_t capacity) : capacity_(capacity) {}

SpentSignInStates::Spend SpentSignInStates::spend(std::string_view state, std::int64_t expires_at,
                                                  std::int64_t now) {
  if (expires_at < now) return {Outcome::expired};
  std::lock_guard lock(mutex_);
  // Expired states are refused before this set is asked: forgetting them
  // lets none serve again.
  while (!spent_.empty() && spent_.begin()->first < now) spent_.erase(spent_.begin());
  std::pair<std::int64_t, std::string> entry(expires_at, state);
  if (spent_.contains(entry)) return {Outcome::used_already};
  if (spent_.size() >= capacity_) return {Outcome::full, spent_.begin()->first - now + 1};
  spent_.insert(std::move(entry));
  return {Outcome::spent};
}

}  // namespace velmora_mcp::web
