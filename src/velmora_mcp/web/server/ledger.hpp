#pragma once
// The memory the service holds for requests, in one ledger: every byte has
// an owner and a bound. Bodies still arriving draw on the shares of bodies
// (body_budget.hpp). Everything else a request's work allocates is
// measured where it is taken: the request has an account (`RequestMemory`),
// every thread working for it names it (common/memory_account.hpp), and
// the account asks the ledger for room. The ledger's rules (parts, floors,
// the shared total, who waits for room, the one request that may go on
// past the bound, the reasons of a refusal) are written once, in
// docs/architecture.md ("Memory"). No I/O here but its log lines.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/memory_account.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/body_budget.hpp"

namespace velmora_mcp::tools {
class Changes;
}

namespace velmora_mcp::web {

class RequestMemory;
class Charge;

class Ledger {
 public:
  using Owner = std::optional<std::int64_t>;

  // Reads the shares of bodies arriving and the bounds of what requests
  // hold once their bodies have arrived.
  explicit Ledger(const ServiceLimits& limits);
  // A request's memory that outlives its ledger would give back into freed
  // memory: a broken invariant of the service's order of destruction, which
  // ends the process.
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The share a body of a request without a checked bearer counts against,
  // by the length its head announces: small bodies, and tiny ones among
  // them, have shares of their own, so that larger ones cannot crowd them
  // out.
  BodyShare& anonymous_share(std::optional<std::uint64_t> announced);
  BodyShare& mcp_share() { return mcp_; }

  // The account of one request of `owner`. It gives back what it still
  // counts when its last holder lets go of it. `changes`, if any, are told
  // of each request that can change the tracker that its work sends, and
  // of the status of its answer (tools/changes.hpp).
  std::shared_ptr<RequestMemory> open(const Owner& owner, std::shared_ptr<tools::Changes> changes = nullptr);

  // `bytes` held for `owner` by hand until the charge ends (what is not
  // allocated by a request's work, such as the heads being read, all
  // together); nothing when there is no room. It never waits.
  std::optional<Charge> charge(const Owner& owner, std::size_t bytes);

  // The service is stopping: takes waiting for room are refused, and no
  // take waits from now on.
  void stop();

  // Bytes held for `owner`; for all owners together; of the shared total.
  std::size_t held(const Owner& owner) const;
  std::size_t held() const;
  std::size_t shared() const;

 private:
  friend class RequestMemory;
  struct OwnerState {
    std::size_t held = 0;
    // Accounts of this owner that hold bytes and are not waiting for room:
    // what may give back and so make room for a waiting take.
    std::size_t moving = 0;
    std::size_t accounts = 0;
  };

  velmora::memory::Taken take(RequestMemory& memory, std::size_t bytes, bool may_refuse);
  void give_back(RequestMemory& memory, std::size_t bytes);
  void close(RequestMemory& memory);

  std::size_t part_of(const Owner& owner) const;
  // What an owner's `held` bytes draw on the shared total: what passes
  // the floor, which is one for a user and for work without an owner.
  std::size_t drawn(std::size_t held) const;
  // Counts `bytes` more for `memory`, whatever the bounds.
  void count(RequestMemory& memory, OwnerState& state, std::size_t bytes);
  void set_waiting(RequestMemory& memory, OwnerState& state, bool waiting);
  // Whether `memory` holds bytes it may give back soon: its work runs, or
  // its answer is being written.
  static bool moving(const RequestMemory& memory);
  // Counts the change of `memory`'s moving from `was`.
  void set_moving(RequestMemory& memory, OwnerState& state, bool was);
  bool fits_total(std::size_t draw) const;
  // How `bytes` more for `memory`, whose owner holds `owner_held`, stand
  // against the bounds: within its owner's part, within the total, and
  // whether what it holds itself would pass either (no wait helps then).
  struct Fit {
    bool within_part;
    bool within_total;
    bool never_fits;
  };
  Fit fit(const RequestMemory& memory, std::size_t owner_held, std::size_t bytes) const;
  // Whether no request older than `memory` waits for room, in the whole
  // service.
  bool oldest_waiting(const RequestMemory& memory) const;
  // Why `memory` cannot have bytes it has no room for now: `no_room` when
  // a wait (or, for work that has sent nothing, a try later) may help.
  velmora::memory::Taken unable(const RequestMemory& memory, bool never_fits) const;
  // The log's account of the bound at work, once a second per reason with
  // a count: a refusal of `bytes` for `owner`, who held `owner_held`; a
  // take that starts to wait for room. Called without the lock.
  void note_refusal(const Owner& owner, velmora::memory::Taken why, std::size_t bytes,
                    std::size_t owner_held) const noexcept;
  void note_wait(const Owner& owner, std::size_t bytes, std::size_t owner_held) const noexcept;

  BodyShare mcp_;
  BodyShare large_;
  BodyShare small_;
  BodyShare tiny_;
  const std::size_t shared_bound_;
  const std::size_t per_user_;
  const std::size_t floor_;
  const std::size_t anonymous_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t waiting_ = 0;
  bool stopped_ = false;
  std::size_t held_ = 0;
  std::size_t shared_ = 0;
  // Accounts holding bytes and not waiting, all owners together.
  std::size_t moving_ = 0;
  std::size_t open_ = 0;
  std::uint64_t opened_ = 0;
  // The takes waiting for room, oldest request first.
  std::map<std::uint64_t, RequestMemory*> waiters_;
  // The request that went on past the bound (its order; 0: none), until
  // it ends.
  std::uint64_t past_bound_ = 0;
  // What each owner holds; owners with no open account are not there.
  std::map<Owner, OwnerState> owners_;
};

// What one request's work holds, counted against its owner. Threads name
// it while they work for the request (`velmora::memory::WorkingFor`); it
// is shared by whatever carries the request (its call in the tool queue,
// its answer being written) and ends with the last of them.
class RequestMemory final : public velmora::memory::Account {
 public:
  RequestMemory(Ledger& ledger, Ledger::Owner owner, std::shared_ptr<tools::Changes> changes);
  ~RequestMemory();
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  velmora::memory::Taken take(std::size_t bytes, bool may_refuse) override;
  void give_back(std::size_t bytes) noexcept override;
  void sent() noexcept override;
  // Implies `sent`; marks its call's notes sent (`Changes::mark_sent`),
  // each time, before the request goes out.
  void committed() noexcept override;
  // The same, unless `close_to_changes` has closed it: then false.
  bool commit() noexcept override;
  // Tells its call's changes (`Changes::answered`).
  void change_answered(int status) noexcept override;
  velmora::memory::Taken refuse() noexcept override;

  const Ledger::Owner& owner() const { return owner_; }
  std::size_t held() const;
  // Whether its work may have had an effect outside the service.
  bool is_committed() const;
  // Its client is answered now, whatever its work does after: true when its
  // work has sent no change and from now on sends none (`commit` is
  // refused), false when a change has gone out for it. What the call noted
  // by then is marked sent before its work finds it may go on, so that a
  // false here comes after the marks.
  bool close_to_changes();
  // The first refusal it gave, if any: its work failed for memory, whatever
  // that work made of the failure.
  std::optional<velmora::memory::Taken> refusal() const;
  // Whether `bytes` more would be granted now (a look before a parse that
  // could not end well): granted, or the refusal a take of them would get,
  // which is then its refusal as if it had been taken.
  velmora::memory::Taken room_for(std::size_t bytes);
  // From now on nothing it takes is refused (a small notification, an
  // error answer): it is still counted.
  void never_refuse();
  // Its client has gone: a take waiting for room ends, and none waits again.
  void abandon();
  // Its work waits for its turn to run (true) or runs (false): waiting, it
  // gives nothing back, and a take that waits for room cannot count on it.
  void set_idle(bool idle);

 private:
  friend class Ledger;
  Ledger& ledger_;
  const Ledger::Owner owner_;
  // Under the ledger's lock.
  std::size_t held_ = 0;
  std::uint64_t order_ = 0;
  bool idle_ = false;
  bool sent_ = false;
  bool committed_ = false;
  bool closed_to_changes_ = false;
  bool never_refuse_ = false;
  bool abandoned_ = false;
  bool waiting_ = false;
  std::optional<velmora::memory::Taken> refusal_;
  // What its call notes it changes; null when no one asks.
  const std::shared_ptr<tools::Changes> changes_;
};

// Bytes held for one owner by hand, until this object (and whatever it was
// moved into) ends. They are not a holder that a take waiting for room
// counts on to give back.
class Charge {
 public:
  std::size_t bytes() const;
  // Holds `bytes` from now on: less always succeeds, more only within the
  // owner's room (false, and unchanged, otherwise).
  bool resize(std::size_t bytes);

 private:
  friend class Ledger;
  explicit Charge(std::shared_ptr<RequestMemory> memory) : memory_(std::move(memory)) {}
  std::shared_ptr<RequestMemory> memory_;
};

}  // namespace velmora_mcp::web
