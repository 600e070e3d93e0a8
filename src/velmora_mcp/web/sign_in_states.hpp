#pragma once
// The states of Hub sign-ins whose callback has come. A state is good for one
// callback, whatever Hub then answers: a replayed callback (the same cookie
// and state, any code) is refused before it reaches Hub.
//
// A state expires a while after its sign-in started, and an expired state is
// refused whether it was spent or not; so a spent state is remembered until
// its expiry and then forgotten, and nothing else is ever forgotten. When
// the set is full of live states a callback is turned away for now (its
// state stays unspent, so the same callback succeeds once room is made),
// never refused as spent. Thread-safe.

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

  enum class Outcome {
    spent,         // the first callback of the state: it may go on to Hub
    used_already,  // a callback of this state came before
    expired,       // the state's sign-in is too old (unix seconds past `expires_at`)
    full,          // every remembered state is live: try again after `retry_after`
  };
  struct Spend {
    Outcome outcome = Outcome::used_already;
    // `full`: seconds until the first remembered state expires.
    std::int64_t retry_after = 0;
  };

  // Spends `state`, whose sign-in is live up to and including `expires_at`
  // (unix seconds), at `now`.
  Spend spend(std::string_view state, std::int64_t expires_at, std::int64_t now);

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  // By expiry, so the expired ones are found first. A state always comes
  // with the same expiry (both travel in one signed cookie).
  std::set<std::pair<std::int64_t, std::string>> spent_;
};

}  // namespace velmora_mcp::web
