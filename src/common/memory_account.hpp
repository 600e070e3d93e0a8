#pragma once
// Memory counted where it is taken. A thread that works for someone names
// the account it works for (`WorkingFor`); every allocation made through
// the global operator new meanwhile is counted against that account, and
// every deallocation meanwhile counts back, whoever allocated the block.
// Counting goes in batches: each thread keeps a slack of at most
// `kSlackBytes` taken or given back that it has not told its account yet,
// so that an account's lock is taken once per batch, not per allocation.
//
// An account that refuses more makes the allocation that asked throw
// `LimitExceeded`, a std::bad_alloc: the work in hand fails, never the
// process, and never another account's work. Never where a throw would end
// the process: while an exception unwinds, or in a `NoRefusal` scope.
//
// Threads with no account (the command-line client, the stdio server, the
// service's own housekeeping) pay one thread-local read per allocation.
//
// The account is a thread's, not a coroutine's: a `WorkingFor` never spans
// a co_await, or the work resumed on that thread meanwhile would be counted
// against it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>

namespace velmora::memory {

// The most a thread takes or gives back before it tells its account.
inline constexpr std::size_t kSlackBytes = 32 * 1024;

// An account's answer to more bytes.
enum class Taken {
  granted,
  // No room now: the work fails as if it had not started.
  no_room,
  // No room, and waiting would not make any: the work fails for good.
  too_large,
};

// What allocations are counted against. Implementations are thread-safe:
// any thread working for the account calls them. They are called with the
// calling thread's counting paused, so they may allocate.
class Account {
 public:
  // `bytes` more for this account. `may_refuse` is false when the bytes
  // were taken already and are told late (a thread's slack settled when
  // its work ends): they are then counted whatever the answer.
  // May wait for room before answering.
  virtual Taken take(std::size_t bytes, bool may_refuse) = 0;
  // `bytes` given back. A thread may free blocks another account took:
  // an account never counts below nothing.
  virtual void give_back(std::size_t bytes) noexcept = 0;
  // The work has had an effect outside this process (a request has been
  // sent for it): from now on it must not fail as if it had not run.
  virtual void committed() noexcept {}

 protected:
  Account() = default;
  ~Account() = default;
  Account(const Account&) = default;
  Account& operator=(const Account&) = default;
};

// Thrown by the global operator new when the current account refuses.
class LimitExceeded : public std::bad_alloc {
 public:
  explicit LimitExceeded(Taken why) noexcept : why_(why) {}
  const char* what() const noexcept override;
  // Waiting would not help: the work can never get the room it asked for.
  bool too_large() const noexcept { return why_ == Taken::too_large; }

 private:
  Taken why_;
};

// The current thread works for `account` while this lives (null: for no
// one, counting paused). Nests: the account before is current again after,
// with its own slack untouched. On the way out the slack is settled.
class WorkingFor {
 public:
  explicit WorkingFor(Account* account) noexcept;
  ~WorkingFor();
  WorkingFor(const WorkingFor&) = delete;
  WorkingFor& operator=(const WorkingFor&) = delete;

 private:
  Account* previous_;
  std::int64_t previous_slack_;
};

// While this lives, what the current thread takes is counted but never
// refused: for work that may not fail, such as destroying what a request
// built (a JSON tree's destructor allocates, and may not throw). The same
// holds, without one, while an exception unwinds the stack. Nests.
class NoRefusal {
 public:
  NoRefusal() noexcept;
  ~NoRefusal();
  NoRefusal(const NoRefusal&) = delete;
  NoRefusal& operator=(const NoRefusal&) = delete;
};

// The account the current thread works for; null when none.
Account* current_account() noexcept;

// How long the current thread has spent, in all, asking its accounts for
// room (an account may wait for room before it answers). Work that keeps a
// clock of its own, such as a request's time limit, leaves these waits out
// by reading it before and after.
std::chrono::steady_clock::duration time_waited() noexcept;

// Tells the current account, if any, that its work has had an effect
// outside this process (see `Account::committed`).
void note_committed() noexcept;

}  // namespace velmora::memory
