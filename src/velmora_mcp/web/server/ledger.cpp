#include "velmora_mcp/web/server/ledger.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "velmora_mcp/tools/changes.hpp"
#include "velmora_mcp/web/limits.hpp"

namespace velmora_mcp::web {

using velmora::memory::Taken;

namespace {

constexpr std::string_view log_target = "velmora_mcp::web";

// Whose memory, how much was asked, and what its owner held: numbers of
// the service's own, never a client's text.
velmora::log::Fields memory_fields(const Ledger::Owner& owner, std::size_t bytes, std::size_t owner_held,
                                   std::size_t part) {
  velmora::log::Fields fields;
  if (owner) {
    fields.emplace_back("user_id", *owner);
  } else {
    fields.emplace_back("owner", "anonymous");
  }
  fields.emplace_back("bytes", bytes);
  fields.emplace_back("held", owner_held);
  fields.emplace_back("part", part);
  return fields;
}

}  // namespace

Ledger::Ledger(const ServiceLimits& limits)
    : mcp_(limits.buffered_mcp_bodies_limit, limits.buffered_mcp_bodies_per_user),
      large_(limits.buffered_large_bodies_limit),
      small_(limits.buffered_small_bodies_limit),
      tiny_(limits.buffered_tiny_bodies_limit),
      shared_bound_(limits.held_requests_limit),
      per_user_(limits.held_requests_per_user),
      floor_(limits.held_floor_per_user),
      anonymous_(limits.held_anonymous_limit) {}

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

std::shared_ptr<RequestMemory> Ledger::open(const Owner& owner, std::shared_ptr<tools::Changes> changes) {
  auto memory = std::make_shared<RequestMemory>(*this, owner, std::move(changes));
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

bool Ledger::fits_total(std::size_t draw) const {
  // Bytes within a floor draw nothing: they fit whatever the total holds.
  return draw == 0 || (shared_ <= shared_bound_ && draw <= shared_bound_ - shared_);
}

std::size_t Ledger::drawn(std::size_t held) const {
  return held > floor_ ? held - floor_ : 0;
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

bool Ledger::oldest_waiting(const RequestMemory& memory) const {
  // Itself among the waiters, or none waits: none is older.
  return waiters_.empty() || waiters_.begin()->first >= memory.order_;
}

void Ledger::count(RequestMemory& memory, OwnerState& state, std::size_t bytes) {
  const bool was = moving(memory);
  shared_ += drawn(state.held + bytes) - drawn(state.held);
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
             fits_total(drawn(owner_held + bytes) - drawn(owner_held)),
             own > part || drawn(own) > shared_bound_};
}

Taken Ledger::unable(const RequestMemory& memory, bool never_fits) const {
  if (never_fits) return Taken::too_large;
  if (memory.abandoned_) return Taken::client_gone;
  if (stopped_) return Taken::stopping;
  return Taken::no_room;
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
      return why;
    }
    if (!memory.refusal_) memory.refusal_ = why;
    const std::size_t owner_held = state.held;
    lock.unlock();
    note_refusal(memory.owner_, why, bytes, owner_held);
    return why;
  };
  bool nudged = false;
  for (;;) {
    const auto [within_part, within_total, never_fits] = fit(memory, state.held, bytes);
    if (!may_refuse || memory.never_refuse_ || (within_part && within_total)) return answer(Taken::granted);
    // Work that has sent nothing yet fails as if it had not started; work
    // that has waits for room, unless no room can come.
    if (const Taken why = unable(memory, never_fits); why != Taken::no_room || !memory.sent_)
      return answer(why);
    // When no other holder that could give back is moving (all wait, as
    // this one would, or wait for their turn to run), they would wait on
    // each other for ever: one request, the oldest of those waiting in the
    // whole service, goes on past the bound, and no other does until it
    // has ended. So the service passes its bound by one request's holding
    // at most, which is within one part.
    const std::size_t self = moving(memory) ? 1 : 0;
    const bool part_may_free = within_part || state.moving > self;
    const bool total_may_free = within_total || moving_ > self;
    if (!part_may_free || !total_may_free) {
      if (past_bound_ == memory.order_) return answer(Taken::granted);
      if (past_bound_ == 0 && oldest_waiting(memory)) {
        past_bound_ = memory.order_;
        return answer(Taken::granted);
      }
      // The older one may be asleep: it looks again, once for this take.
      if (!nudged) room_.notify_all();
      nudged = true;
    }
    if (!waiting) {
      waiting = true;
      ++waiting_;
      set_waiting(memory, state, true);
      // Told without the lock; what changed meanwhile is looked at again
      // before it sleeps.
      const std::size_t owner_held = state.held;
      lock.unlock();
      note_wait(memory.owner_, bytes, owner_held);
      lock.lock();
      continue;
    }
    room_.wait(lock);
  }
}

void Ledger::note_refusal(const Owner& owner, Taken why, std::size_t bytes,
                          std::size_t owner_held) const noexcept {
  if (why == Taken::granted) return;
  try {
    const auto& words = velmora::memory::refusal_words(why);
    velmora::log::repeated_event(words.log_key, log_target, words.log_level, words.log_text,
                                 memory_fields(owner, bytes, owner_held, part_of(owner)));
  } catch (...) {
    // A line the log has no memory for is not worth a request.
  }
}

void Ledger::note_wait(const Owner& owner, std::size_t bytes, std::size_t owner_held) const noexcept {
  try {
    velmora::log::repeated_event("memory wait", log_target, velmora::log::Level::info,
                                 "a request that has reached the tracker waits for memory",
                                 memory_fields(owner, bytes, owner_held, part_of(owner)));
  } catch (...) {
    // As above.
  }
}

void Ledger::give_back(RequestMemory& memory, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // A thread may free blocks that another request took: never below
  // nothing.
  if (bytes > memory.held_) bytes = memory.held_;
  if (bytes == 0) return;
  OwnerState& state = owners_.at(memory.owner_);
  shared_ -= drawn(state.held) - drawn(state.held - bytes);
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
  if (past_bound_ == memory.order_) {
    // Another may go on past the bound now.
    past_bound_ = 0;
    if (waiting_ != 0) room_.notify_all();
  }
  auto it = owners_.find(memory.owner_);
  if (it != owners_.end() && --it->second.accounts == 0) owners_.erase(it);
  --open_;
}

RequestMemory::RequestMemory(Ledger& ledger, Ledger::Owner owner, std::shared_ptr<tools::Changes> changes)
    : ledger_(ledger), owner_(owner), changes_(std::move(changes)) {}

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
  commit();
}

bool RequestMemory::commit() noexcept {
  // Marked first: whoever sees the work committed finds what it noted
  // marked. When the change then stays unsent, its client has had its
  // answer already, and no one reads the marks.
  if (changes_) changes_->mark_sent();
  std::lock_guard lock(ledger_.mutex_);
  if (closed_to_changes_) return false;
  sent_ = true;
  committed_ = true;
  return true;
}

bool RequestMemory::close_to_changes() {
  std::lock_guard lock(ledger_.mutex_);
  if (committed_) return false;
  closed_to_changes_ = true;
  return true;
}

void RequestMemory::change_answered(int status) noexcept {
  if (changes_) changes_->answered(status);
}

Taken RequestMemory::refuse() noexcept {
  Taken why = Taken::granted;
  std::size_t owner_held = 0;
  {
    std::lock_guard lock(ledger_.mutex_);
    if (never_refuse_) return Taken::granted;
    why = ledger_.unable(*this, false);
    // Work that has sent a request would wait for room instead: only room
    // that can never come refuses it.
    if (why == Taken::no_room && sent_) why = Taken::too_large;
    if (!refusal_) refusal_ = why;
    const auto it = ledger_.owners_.find(owner_);
    owner_held = it == ledger_.owners_.end() ? 0 : it->second.held;
  }
  ledger_.note_refusal(owner_, why, 0, owner_held);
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
  Taken why = Taken::granted;
  std::size_t owner_held = 0;
  {
    std::lock_guard lock(ledger_.mutex_);
    const auto it = ledger_.owners_.find(owner_);
    owner_held = it == ledger_.owners_.end() ? 0 : it->second.held;
    const auto [within_part, within_total, never_fits] = ledger_.fit(*this, owner_held, bytes);
    if (within_part && within_total) return Taken::granted;
    // As a take by work that has sent nothing would be answered.
    why = ledger_.unable(*this, never_fits);
    if (!refusal_) refusal_ = why;
  }
  ledger_.note_refusal(owner_, why, bytes, owner_held);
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
