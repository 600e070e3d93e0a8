#pragma once
// The memory the service holds for requests, in one ledger: every byte has
// an owner and a bound. Bodies still arriving draw on the shares of bodies
// (body_budget.hpp: /mcp bodies with a part per user, anonymous ones by
// announced size); what a request holds once its body has arrived (its
// parsed message, charged before it is built, then kept until its call
// ends, and its answer until the client has taken it) draws on a total for
// the whole service, of which each user, and anonymous work together, hold
// at most a part. A charge past its owner's part or the total is refused,
// never granted by taking another's: the caller turns the request away.
// No I/O here.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "velmora_mcp/web/server/body_budget.hpp"

namespace velmora_mcp::web {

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
    // Messages and answers held, all owners together; one user's part; the
    // part of work without an owner, all of it together.
    std::size_t held;
    std::size_t held_per_user;
    std::size_t held_anonymous;
  };

  explicit Ledger(const Bounds& bounds);
  // A charge that outlives its ledger would give back into freed memory: a
  // broken invariant of the service's order of destruction, which ends the
  // process.
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The share a body of a request without a checked bearer counts against,
  // by the length its head announces: small bodies, and tiny ones among
  // them, have shares of their own, so that larger ones cannot crowd them
  // out.
  BodyShare& anonymous_share(std::optional<std::uint64_t> announced);
  BodyShare& mcp_share() { return mcp_; }

  // `bytes` held for `owner` until the charge ends; nothing when the
  // owner's part or the total has no room for them.
  std::optional<Charge> charge(const Owner& owner, std::size_t bytes);

  // Bytes held for `owner`; for all owners together.
  std::size_t held(const Owner& owner) const;
  std::size_t held() const;

 private:
  friend class Charge;
  std::size_t part_of(const Owner& owner) const;
  // Takes `bytes` more for `owner`; false when there is no room.
  bool take(const Owner& owner, std::size_t bytes);
  void give_back(const Owner& owner, std::size_t bytes);

  BodyShare mcp_;
  BodyShare large_;
  BodyShare small_;
  BodyShare tiny_;
  const std::size_t held_bound_;
  const std::size_t per_user_;
  const std::size_t anonymous_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t charges_ = 0;
  // What each owner holds; owners holding nothing are not there.
  std::map<Owner, std::size_t> owners_;
};

// Bytes held for one owner, until this object (and whatever it was moved
// into) ends.
class Charge {
 public:
  Charge(Charge&& other) noexcept;
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge();

  std::size_t bytes() const { return bytes_; }
  // Holds `bytes` from now on: less always succeeds, more only within the
  // owner's part and the total (false, and unchanged, otherwise).
  bool resize(std::size_t bytes);
  void release();

 private:
  friend class Ledger;
  Charge(Ledger& ledger, Ledger::Owner owner, std::size_t bytes);

  Ledger* ledger_;  // null once released or moved from
  Ledger::Owner owner_;
  std::size_t bytes_;
};

}  // namespace velmora_mcp::web
