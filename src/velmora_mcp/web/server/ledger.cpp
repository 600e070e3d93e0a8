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
  memory->order_ = ++opened_;
  ++owners_[owner].accounts;
  ++open_;
  return memory;
}

std::optional<Charge> Ledger::charge(const Owner& owner, std::size_t bytes) {
  Charge charge(open(owner));
  // What is held by hand goes back when its holder is done (a head when its
  // client sends the rest, or goes): no take waiting for room can count on
  // it, or every such take would wait for ever beside one idle connection.
  charge.memory_->set_idle(true);
  if (!charge.resize(bytes)) return std::nullopt;
  return charge;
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

std::size_t Ledger::floor_of(const Owner&) const {
  return floor_;
}

bool Ledger::fits_total(std::size_t draw) const {
  // Bytes within a floor draw nothing: they fit whatever the total holds.
  return draw == 0 || (shared_ <= shared_bound_ && draw <= shared_bound_ - shared_);
}

std::size_t Ledger::drawn(const Owner& owner, std::size_t held) const {
  const std::size_t floor = floor_of(owner);
  return held > floor ? held - floor : 0;
}

bool Ledger::moving(const RequestMemory& memory) {
  return memory.held_ > 0 && !memory.waiting_ && !memory.idle_;
}

void Ledger::set_moving(RequestMemory& memory, OwnerState& state, bool was) {
  const bool now = moving(memory);
  if (now == was) return;
  if (now) {
    ++state.moving;
    ++moving_;
  } else {
    --state.moving;
    --moving_;
    // A holder stopped: a wait that counted on it must look again.
    if (waiting_ != 0) room_.notify_all();
  }
}

bool Ledger::oldest_waiting(const RequestMemory& memory, bool of_its_owner) const {
  for (const auto& [order, waiting] : waiters_) {
    // Itself among the waiters, or past where it would be: none is older.
    if (order >= memory.order_) return true;
    if (!of_its_owner || waiting->owner_ == memory.owner_) return false;
  }
  return true;
}

void Ledger::count(RequestMemory& memory, OwnerState& state, std::size_t bytes) {
  const bool was = moving(memory);
  shared_ += drawn(memory.owner_, state.held + bytes) - drawn(memory.owner_, state.held);
  state.held += bytes;
  memory.held_ += bytes;
  held_ += bytes;
  set_moving(memory, state, was);
}

void Ledger::set_waiting(RequestMemory& memory, OwnerState& state, bool waiting) {
  const bool was = moving(memory);
  memory.waiting_ = waiting;
  if (waiting) {
    waiters_.emplace(memory.order_, &memory);
  } else {
    waiters_.erase(memory.order_);
  }
  set_moving(memory, state, was);
}

Ledger::Fit Ledger::fit(const RequestMemory& memory, std::size_t owner_held, std::size_t bytes) const {
  const std::size_t part = part_of(memory.owner_);
  const std::size_t own = memory.held_ + bytes;
  return Fit{bytes <= part && owner_held <= part - bytes,
             fits_total(drawn(memory.owner_, owner_held + bytes) - drawn(memory.owner_, owner_held)),
             own > part || drawn(memory.owner_, own) > shared_bound_};
}

Taken Ledger::take(RequestMemory& memory, std::size_t bytes, bool may_refuse) {
  std::unique_lock lock(mutex_);
  OwnerState& state = owners_[memory.owner_];
  // A take that waits stays a waiter from its first wait to its answer:
  // looking again after a wake-up is no stop and start that the others
  // need to hear of (each would wake them all, who would do the same).
  bool waiting = false;
  auto answer = [&](Taken why) {
    if (waiting) {
      --waiting_;
      set_waiting(memory, state, false);
    }
    if (why == Taken::granted) {
      count(memory, state, bytes);
    } else if (!memory.refusal_) {
      memory.refusal_ = why;
    }
    return why;
  };
  bool nudged = false;
  for (;;) {
    const auto [within_part, within_total, never_fits] = fit(memory, state.held, bytes);
    if (!may_refuse || memory.never_refuse_ || (within_part && within_total)) return answer(Taken::granted);
    // Work that has sent nothing yet fails as if it had not started.
    if (!memory.sent_) return answer(never_fits ? Taken::too_large : Taken::no_room);
    // Work that has waits for room, unless no room can come: it could never
    // fit, its client has gone, or the service stops.
    if (never_fits || stopped_ || memory.abandoned_) return answer(Taken::too_large);
    // When no other holder that could give back is moving (all wait, as
    // this one would, or wait for their turn to run), they would wait on
    // each other for ever: the oldest of the waiting goes on past the
    // bound, alone, and gives back when it ends.
    const std::size_t self = moving(memory) ? 1 : 0;
    const bool part_may_free = within_part || state.moving > self;
    const bool total_may_free = within_total || moving_ > self;
    if (!part_may_free || !total_may_free) {
      if (oldest_waiting(memory, !part_may_free)) return answer(Taken::granted);
      // The older one may be asleep: it looks again, once for this take.
      if (!nudged) room_.notify_all();
      nudged = true;
    }
    if (!waiting) {
      waiting = true;
      ++waiting_;
      set_waiting(memory, state, true);
    }
    room_.wait(lock);
  }
}

void Ledger::give_back(RequestMemory& memory, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // A thread may free blocks that another request took: never below
  // nothing.
  if (bytes > memory.held_) bytes = memory.held_;
  if (bytes == 0) return;
  OwnerState& state = owners_.at(memory.owner_);
  shared_ -= drawn(memory.owner_, state.held) - drawn(memory.owner_, state.held - bytes);
  state.held -= bytes;
  memory.held_ -= bytes;
  held_ -= bytes;
  const bool was = memory.held_ + bytes > 0 && !memory.waiting_ && !memory.idle_;
  set_moving(memory, state, was);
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

void RequestMemory::sent() noexcept {
  std::lock_guard lock(ledger_.mutex_);
  sent_ = true;
}

void RequestMemory::committed() noexcept {
  {
    std::lock_guard lock(ledger_.mutex_);
    sent_ = true;
    committed_ = true;
  }
  if (commit_hook_) commit_hook_();
}

void RequestMemory::on_commit(std::function<void()> hook) {
  commit_hook_ = std::move(hook);
}

Taken RequestMemory::refuse() noexcept {
  std::lock_guard lock(ledger_.mutex_);
  if (never_refuse_) return Taken::granted;
  // Work that has sent a request waits for room instead: only room that
  // can never come refuses it.
  const Taken why = sent_ ? Taken::too_large : Taken::no_room;
  if (!refusal_) refusal_ = why;
  return why;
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

Taken RequestMemory::room_for(std::size_t bytes) {
  std::lock_guard lock(ledger_.mutex_);
  const auto it = ledger_.owners_.find(owner_);
  const auto [within_part, within_total, never_fits] =
      ledger_.fit(*this, it == ledger_.owners_.end() ? 0 : it->second.held, bytes);
  // As a take by work that has sent nothing would be answered.
  const Taken why = within_part && within_total ? Taken::granted
                    : never_fits                ? Taken::too_large
                                                : Taken::no_room;
  if (why != Taken::granted && !refusal_) refusal_ = why;
  return why;
}

void RequestMemory::never_refuse() {
  std::lock_guard lock(ledger_.mutex_);
  never_refuse_ = true;
}

void RequestMemory::set_idle(bool idle) {
  std::lock_guard lock(ledger_.mutex_);
  Ledger::OwnerState& state = ledger_.owners_.at(owner_);
  const bool was = Ledger::moving(*this);
  idle_ = idle;
  ledger_.set_moving(*this, state, was);
}

void RequestMemory::abandon() {
  std::lock_guard lock(ledger_.mutex_);
  abandoned_ = true;
  ledger_.room_.notify_all();
}

std::size_t Charge::bytes() const {
  return memory_->held();
}

bool Charge::resize(std::size_t bytes) {
  const std::size_t held = memory_->held();
  if (bytes <= held) {
    memory_->give_back(held - bytes);
    return true;
  }
  // Never committed: a take past room is refused at once.
  return memory_->take(bytes - held, true) == Taken::granted;
}

}  // namespace velmora_mcp::web
