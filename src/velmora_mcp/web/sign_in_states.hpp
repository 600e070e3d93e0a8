#pragma once
// The states of Hub sign-ins whose callback has come. A state is good for one
// callback, whatever Hub then answers: a replayed callback (the same cookie
// and state, any code) is refused before it reaches Hub.
//
// A state is remembered until its browser session expires (the cookie then
// opens no more). At most kMaxSpentSignInStates are remembered: past that,
// the one whose session expires first is forgotten, and from then on every
// state of a session that expires no later than it is refused as spent (its
// sign-in starts again). Thread-safe.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velmora_mcp::web {

class SpentSignInStates {
 public:
  explicit SpentSignInStates(std::size_t capacity);

  // True the first time `state`, of a browser session that expires at
  // `expires_at` (unix seconds), is spent; false when it was spent before,
  // or may have been.
  bool spend(std::string_view state, std::int64_t expires_at, std::int64_t now);

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::set<std::pair<std::int64_t, std::string>, std::less<>> spent_;  // by session expiry
  // Sessions that expire at or before this may have spent states forgotten.
  std::int64_t forgotten_until_ = 0;
};

}  // namespace velmora_mcp::web
