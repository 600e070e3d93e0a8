#include "velmora_mcp/web/server/ledger.hpp"

#include <cstdio>
#include <cstdlib>

#include "velmora_mcp/web/limits.hpp"

namespace velmora_mcp::web {

using velmora::memory::Taken;

Ledger::Ledger(const Bounds& bounds)
    : mcp_(bounds.mcp_bodies, bounds.mcp_bodies_per_user),
      large_(bounds.large_bodies),
      small_(bounds.small_bodies),
      tiny_(bounds.tiny_bodies),
      shared_bound_(bounds.held),
      per_user_(bounds.held_per_user),
      floor_(bounds.floor_per_user),
      anonymous_(bounds.held_anonymous) {}

Ledger::~Ledger() {
  if (open_ != 0) {
    std::fputs("a request's memory outlived the ledger\n", stderr);
    std::abort();
  }
}

BodyShare& Ledger::anonymous_share(std::optional<std::uint64_t> announced) {
  if (!announced || *announced > kSmallBodyBytes) return large_;
  return *announced <= kTinyBodyBytes ? tiny_ : small_;
}

std::shared_ptr<RequestMemory> Ledger::open(const Owner& owner) {
  auto memory = std::make_shared<RequestMemory>(*this, owner);
  std::lock_guard lock(mutex_);
  ++owners_[owner].accounts;
  ++open_;
  return memory;
}

void Ledger::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  room_.notify_all();
}

std::size_t Ledger::held(const Owner& owner) const {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.held;
}

std::size_t Ledger::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t Ledger::shared() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

std::size_t Ledger::part_of(const Owner& owner) const {
  return owner ? per_user_ : anonymous_;
}

std::size_t Ledger::floor_of(const Owner& owner) const {
  return owner ? floor_ : 0;
}

std::size_t Ledger::drawn(const Owner& owner, std::size_t held) const {
  const std::size_t floor = floor_of(owner);
  return held > floor ? held - floor : 0;
}

void Ledger::count(RequestMemory& memory, OwnerState& state, std::size_t bytes) {
  if (memory.held_ == 0 && !memory.waiting_) {
    ++state.moving;
    ++moving_;
  }
  shared_ += drawn(memory.owner_, state.held + bytes) - drawn(memory.owner_, state.held);
  state.held += bytes;
  memory.held_ += bytes;
  held_ += bytes;
}

void Ledger::set_waiting(RequestMemory& memory, OwnerState& state, bool waiting) {
  memory.waiting_ = waiting;
  if (memory.held_ == 0) return;
  if (waiting) {
    --state.moving;
    --moving_;
  } else {
    ++state.moving;
    ++moving_;
  }
}

Taken Ledger::take(RequestMemory& memory, std::size_t bytes, bool may_refuse) {
  std::unique_lock lock(mutex_);
  OwnerState& state = owners_[memory.owner_];
  const std::size_t part = part_of(memory.owner_);
  auto refuse = [&memory](Taken why) {
    if (!memory.refusal_) memory.refusal_ = why;
    return why;
  };
  for (;;) {
    const bool within_part = bytes <= part && state.held <= part - bytes;
    const std::size_t draw = drawn(memory.owner_, state.held + bytes) - drawn(memory.owner_, state.held);
    const bool within_total = shared_ <= shared_bound_ && draw <= shared_bound_ - shared_;
    if (!may_refuse || memory.never_refuse_ || (within_part && within_total)) {
      count(memory, state, bytes);
      return Taken::granted;
    }
    // Work that has had no effect yet fails as if it had not started.
    if (!memory.committed_) return refuse(Taken::no_room);
    // Work that has had one waits for room, unless waiting cannot make
    // any: what it holds itself would pass its part or the total, or no
    // other holder that could give back is still moving (they all wait, as
    // this one would, and would wait on each other for ever).
    const std::size_t own = memory.held_ + bytes;
    if (own > part || drawn(memory.owner_, own) > shared_bound_) return refuse(Taken::too_large);
    const std::size_t self = memory.held_ > 0 && !memory.waiting_ ? 1 : 0;
    const bool part_may_free = within_part || state.moving > self;
    const bool total_may_free = within_total || moving_ > self;
    if (!part_may_free || !total_may_free || stopped_ || memory.abandoned_) return refuse(Taken::too_large);
    set_waiting(memory, state, true);
    ++waiting_;
    room_.wait(lock);
    --waiting_;
    set_waiting(memory, state, false);
  }
}

void Ledger::give_back(RequestMemory& memory, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // A thread may free blocks that another request took: never below
  // nothing.
  if (bytes > memory.held_) bytes = memory.held_;
  if (bytes == 0) return;
  OwnerState& state = owners_[memory.owner_];
  shared_ -= drawn(memory.owner_, state.held) - drawn(memory.owner_, state.held - bytes);
  state.held -= bytes;
  memory.held_ -= bytes;
  held_ -= bytes;
  if (memory.held_ == 0 && !memory.waiting_) {
    --state.moving;
    --moving_;
  }
  if (waiting_ != 0) room_.notify_all();
}

void Ledger::close(RequestMemory& memory) {
  give_back(memory, memory.held_);
  std::lock_guard lock(mutex_);
  auto it = owners_.find(memory.owner_);
  if (it != owners_.end() && --it->second.accounts == 0) owners_.erase(it);
  --open_;
}

RequestMemory::RequestMemory(Ledger& ledger, Ledger::Owner owner) : ledger_(ledger), owner_(owner) {}

RequestMemory::~RequestMemory() {
  ledger_.close(*this);
}

Taken RequestMemory::take(std::size_t bytes, bool may_refuse) {
  return ledger_.take(*this, bytes, may_refuse);
}

void RequestMemory::give_back(std::size_t bytes) noexcept {
  ledger_.give_back(*this, bytes);
}

void RequestMemory::committed() noexcept {
  std::lock_guard lock(ledger_.mutex_);
  committed_ = true;
}

std::size_t RequestMemory::held() const {
  std::lock_guard lock(ledger_.mutex_);
  return held_;
}

bool RequestMemory::is_committed() const {
  std::lock_guard lock(ledger_.mutex_);
  return committed_;
}

std::optional<Taken> RequestMemory::refusal() const {
  std::lock_guard lock(ledger_.mutex_);
  return refusal_;
}

bool RequestMemory::has_room_for(std::size_t bytes) const {
  std::lock_guard lock(ledger_.mutex_);
  const auto it = ledger_.owners_.find(owner_);
  const std::size_t held = it == ledger_.owners_.end() ? 0 : it->second.held;
  const std::size_t part = ledger_.part_of(owner_);
  if (bytes > part || held > part - bytes) return false;
  const std::size_t draw = ledger_.drawn(owner_, held + bytes) - ledger_.drawn(owner_, held);
  return ledger_.shared_ <= ledger_.shared_bound_ && draw <= ledger_.shared_bound_ - ledger_.shared_;
}

void RequestMemory::never_refuse() {
  std::lock_guard lock(ledger_.mutex_);
  never_refuse_ = true;
}

void RequestMemory::abandon() {
  std::lock_guard lock(ledger_.mutex_);
  abandoned_ = true;
  ledger_.room_.notify_all();
}

}  // namespace velmora_mcp::web
