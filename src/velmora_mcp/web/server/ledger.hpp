#pragma once
// The memory the service holds for requests, in one ledger: every byte has
// an owner and a bound. Bodies still arriving draw on the shares of bodies
// (body_budget.hpp: /mcp bodies with a part per user, anonymous ones by
// announced size). Everything else a request's work allocates (its parsed
// message, the tracker's answer, the tool's text, its answer until the
// client has taken it) is measured where it is taken: the request has an
// account (`RequestMemory`), every thread working for it names it
// (common/memory_account.hpp), and the account asks the ledger for room.
//
// The ledger's policy:
// - Each signed-in user holds at most a part; anonymous work, all of it
//   together, a part of its own.
// - A user's first bytes, up to a floor, are always granted, so that one
//   ordinary call fits whatever others hold; so are anonymous work's (the
//   heads being read among it), so that a new request's head is read
//   whatever users hold. What each owner holds above its floor draws on
//   one shared total.
// - Before a request's work has sent anything to the tracker, bytes past
//   the part or the total are refused: the request fails as if it had not
//   started, and may be tried again (`no_room`), unless what it holds itself
//   would pass the part or the total, which no wait could mend
//   (`too_large`).
// - Once it has sent a request (a read among them: the tracker has done
//   work for it), it is not failed as if it had not run: bytes past room
//   wait for room, while its client is there and the service is not
//   stopping. Bytes that could never fit (its own holding would pass the
//   part or the total) are refused for good (`too_large`). Whether its
//   work may have changed something at the tracker (a change has been
//   sent: it is committed) decides what its refusal says. When every
//   holder that could make room waits too (calls of one user that each
//   hold part of what they need, beside calls waiting for their turn), the
//   oldest waiting request goes on past the bound, alone: an owner's
//   holding passes its part by at most one request's own, which is within
//   the part, and only until that request ends.
// - A take that may not be refused (bytes already taken, a small
//   notification, a bearer check) is counted and granted.
// No I/O here.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/memory_account.hpp"
#include "velmora_mcp/web/server/body_budget.hpp"

namespace velmora_mcp::web {

class RequestMemory;
class Charge;

class Ledger {
 public:
  using Owner = std::optional<std::int64_t>;

  struct Bounds {
    // Bodies arriving: /mcp bodies, with a part per user, and anonymous
    // bodies by their announced size.
    std::size_t mcp_bodies;
    std::size_t mcp_bodies_per_user;
    std::size_t large_bodies;
    std::size_t small_bodies;
    std::size_t tiny_bodies;
    // What requests hold once their bodies have arrived: the total shared
    // by all owners (above each owner's floor), one user's part, the floor
    // each owner keeps (each user, and work without an owner), and the
    // part of work without an owner.
    std::size_t held;
    std::size_t held_per_user;
    std::size_t floor_per_user;
    std::size_t held_anonymous;
  };

  explicit Ledger(const Bounds& bounds);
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
  // counts when its last holder lets go of it.
  std::shared_ptr<RequestMemory> open(const Owner& owner);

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
  std::size_t floor_of(const Owner& owner) const;
  // What `held` bytes of `owner` draw on the shared total.
  std::size_t drawn(const Owner& owner, std::size_t held) const;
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
  // Whether no request older than `memory` waits for room (of its owner
  // only, when `of_its_owner`).
  bool oldest_waiting(const RequestMemory& memory, bool of_its_owner) const;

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
  // What each owner holds; owners with no open account are not there.
  std::map<Owner, OwnerState> owners_;
};

// What one request's work holds, counted against its owner. Threads name
// it while they work for the request (`velmora::memory::WorkingFor`); it
// is shared by whatever carries the request (its call in the tool queue,
// its answer being written) and ends with the last of them.
class RequestMemory final : public velmora::memory::Account {
 public:
  RequestMemory(Ledger& ledger, Ledger::Owner owner);
  ~RequestMemory();
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  velmora::memory::Taken take(std::size_t bytes, bool may_refuse) override;
  void give_back(std::size_t bytes) noexcept override;
  void sent() noexcept override;
  // Implies `sent`; calls the hook of `on_commit`, if any, each time.
  void committed() noexcept override;
  velmora::memory::Taken refuse() noexcept override;

  // `hook` is called, without the ledger's lock, each time its work sends a
  // request that can change something at the tracker, before it goes out.
  // Set before its work runs.
  void on_commit(std::function<void()> hook);

  const Ledger::Owner& owner() const { return owner_; }
  std::size_t held() const;
  // Whether its work may have had an effect outside the service.
  bool is_committed() const;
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
  bool never_refuse_ = false;
  bool abandoned_ = false;
  bool waiting_ = false;
  std::optional<velmora::memory::Taken> refusal_;
  std::function<void()> commit_hook_;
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
