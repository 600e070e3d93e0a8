#include "common/memory_account.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

// The global operator new and delete are defined here, beside the accounts
// they count against: whatever links the accounts links these.

namespace velmora::memory {
namespace {

// The account this thread works for, and what it has taken (positive) or
// given back (negative) that the account has not been told yet.
thread_local Account* t_account = nullptr;
thread_local std::int64_t t_slack = 0;
// How long this thread has spent, in all, in its accounts' `take`.
thread_local std::chrono::steady_clock::duration t_waited{};
// How many `NoRefusal` and `MayRefuse` scopes the thread is in.
thread_local int t_no_refusal = 0;
thread_local int t_may_refuse = 0;
// The place of the innermost named `MayRefuse` scope the thread is in (a
// `Place`), negative when none.
constexpr int kNoPlace = -1;
thread_local int t_place = kNoPlace;

// The refusal drill that runs, if any.
struct DrillState {
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> nth{0};
  // The probability of a refusal, as a fraction of 2^64.
  std::atomic<std::uint64_t> threshold{0};
  std::atomic<std::uint64_t> seed{0};
  // The place aimed at (a `Place`), negative for every place.
  std::atomic<int> place{kNoPlace};
  std::atomic<std::uint64_t> refusals{0};
};
constinit DrillState g_drill;

// A well-mixed 64-bit value of `x` (splitmix64's finaliser).
std::uint64_t mixed(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

constexpr auto kSlack = static_cast<std::int64_t>(kSlackBytes);

// Tells `account` what the slack holds, with counting paused meanwhile (an
// account may allocate). Taken bytes may be refused unless `must_count`.
Taken settle(Account* account, bool must_count) {
  const std::int64_t slack = t_slack;
  t_slack = 0;
  t_account = nullptr;
  struct Resume {
    Account* account;
    ~Resume() { t_account = account; }
  } resume{account};
  if (slack < 0) {
    account->give_back(static_cast<std::size_t>(-slack));
    return Taken::granted;
  }
  if (slack == 0) return Taken::granted;
  Taken taken = Taken::granted;
  const auto asked = std::chrono::steady_clock::now();
  try {
    taken = account->take(static_cast<std::size_t>(slack), !must_count);
  } catch (...) {
    // An account that cannot answer refuses.
    taken = Taken::no_room;
  }
  t_waited += std::chrono::steady_clock::now() - asked;
  if (must_count) return Taken::granted;
  if (taken != Taken::granted) t_slack = slack;
  return taken;
}

std::int64_t usable(void* block) noexcept {
  return static_cast<std::int64_t>(malloc_usable_size(block));
}

// Whether an allocation of this thread may be refused now: inside a
// `MayRefuse` scope, outside any `NoRefusal`, and not while an exception
// unwinds (a throw then ends the process).
bool may_refuse_now() noexcept {
  return t_may_refuse > 0 && t_no_refusal == 0 && std::uncaught_exceptions() == 0;
}

// What `account` answers a take it has no room for, with counting paused.
Taken drilled(Account* account) noexcept {
  t_account = nullptr;
  const Taken taken = account->refuse();
  t_account = account;
  return taken;
}

// Counts `size` bytes more taken for `account`, the current one; when it
// refuses them, they are counted back and the refusal returned.
Taken charge(Account* account, std::int64_t size) {
  t_slack += size;
  // Most allocations are made outside any place that may refuse: one
  // thread-local look tells.
  const bool drill = t_may_refuse > 0 && Drill::running(t_place) && may_refuse_now();
  if (t_slack <= kSlack && !drill) return Taken::granted;
  const bool may_refuse = drill || may_refuse_now();
  Taken taken = Taken::granted;
  if (drill && Drill::refuses_next(*account)) taken = drilled(account);
  if (taken == Taken::granted) {
    taken = settle(account, !may_refuse);
  } else {
    Drill::refused();
  }
  if (taken != Taken::granted) t_slack -= size;
  return taken;
}

// Counts a new block; when its account refuses, frees it and throws.
void* counted(void* block) {
  Account* account = t_account;
  if (account == nullptr) return block;
  const Taken taken = charge(account, usable(block));
  if (taken == Taken::granted) return block;
  std::free(block);
  throw LimitExceeded(taken);
}

void uncount(void* block) noexcept {
  Account* account = t_account;
  if (account == nullptr || block == nullptr) return;
  t_slack -= usable(block);
  if (t_slack < -kSlack) settle(account, true);
}

void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) return counted(block);
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  if (size == 0) size = 1;
  auto align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) align = sizeof(void*);
  for (;;) {
    void* block = nullptr;
    if (posix_memalign(&block, align, size) == 0) return counted(block);
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void deallocate(void* block) noexcept {
  uncount(block);
  std::free(block);
}

}  // namespace

void* reallocate(void* block, std::size_t size) {
  if (size == 0) size = 1;
  Account* account = t_account;
  const std::int64_t before = block == nullptr ? 0 : usable(block);
  // The account is asked before the block changes, so that a refusal
  // leaves it as it was; the size the allocator gives it is known only
  // after, and what it adds is counted then, never refused.
  const std::int64_t asked =
      account == nullptr ? 0 : std::max<std::int64_t>(0, static_cast<std::int64_t>(size) - before);
  if (asked > 0) {
    if (const Taken taken = charge(account, asked); taken != Taken::granted) throw LimitExceeded(taken);
  }
  void* grown = std::realloc(block, size);
  if (grown == nullptr) {
    t_slack -= asked;
    throw std::bad_alloc();
  }
  if (account != nullptr) {
    t_slack += usable(grown) - before - asked;
    if (t_slack > kSlack || t_slack < -kSlack) settle(account, true);
  }
  return grown;
}

void release(void* block) noexcept {
  deallocate(block);
}

const char* LimitExceeded::what() const noexcept {
  // Every text of the table is a literal, ended as C's are.
  return refusal_words(why_).what.data();
}

WorkingFor::WorkingFor(Account* account) noexcept
    : previous_(t_account),
      previous_slack_(t_slack),
      previous_may_refuse_(t_may_refuse),
      previous_place_(t_place) {
  t_account = account;
  t_slack = 0;
  t_may_refuse = 0;
  t_place = kNoPlace;
}

WorkingFor::~WorkingFor() {
  if (t_account != nullptr) settle(t_account, true);
  t_account = previous_;
  t_slack = previous_slack_;
  t_may_refuse = previous_may_refuse_;
  t_place = previous_place_;
}

MayRefuse::MayRefuse() noexcept : previous_place_(t_place) {
  ++t_may_refuse;
}

MayRefuse::MayRefuse(Place place) noexcept : previous_place_(t_place) {
  ++t_may_refuse;
  t_place = static_cast<int>(place);
}

MayRefuse::~MayRefuse() {
  --t_may_refuse;
  t_place = previous_place_;
}

NoRefusal::NoRefusal() noexcept {
  ++t_no_refusal;
}

NoRefusal::~NoRefusal() {
  --t_no_refusal;
}

Account* current_account() noexcept {
  return t_account;
}

std::chrono::steady_clock::duration time_waited() noexcept {
  return t_waited;
}

void note_sent() noexcept {
  if (Account* account = t_account) {
    t_account = nullptr;
    account->sent();
    t_account = account;
  }
}

bool note_committed() noexcept {
  Account* account = t_account;
  if (account == nullptr) return true;
  t_account = nullptr;
  const bool may = account->commit();
  t_account = account;
  return may;
}

void note_change_answered(int status) noexcept {
  if (Account* account = t_account) {
    t_account = nullptr;
    account->change_answered(status);
    t_account = account;
  }
}

Drill::Drill(const DrillPlan& plan) noexcept {
  g_drill.nth.store(plan.nth);
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const double scaled = plan.probability * kTwoTo64;
  g_drill.threshold.store(plan.probability <= 0 ? 0
                          : scaled >= kTwoTo64  ? UINT64_MAX
                                                : static_cast<std::uint64_t>(scaled));
  g_drill.seed.store(plan.seed);
  g_drill.place.store(plan.place ? static_cast<int>(*plan.place) : kNoPlace);
  g_drill.refusals.store(0);
  g_drill.running.store(true);
}

Drill::~Drill() {
  g_drill.running.store(false);
}

std::uint64_t Drill::refusals() const noexcept {
  return g_drill.refusals.load();
}

bool Drill::running(int place) noexcept {
  if (!g_drill.running.load(std::memory_order_relaxed)) return false;
  const int aimed = g_drill.place.load(std::memory_order_relaxed);
  return aimed == kNoPlace || (place != kNoPlace && aimed == place);
}

bool Drill::refuses_next(Account& account) noexcept {
  const std::uint64_t n = account.asked_.fetch_add(1) + 1;
  if (n == g_drill.nth.load()) return true;
  const std::uint64_t threshold = g_drill.threshold.load();
  return threshold != 0 && mixed(g_drill.seed.load() ^ mixed(n)) < threshold;
}

void Drill::refused() noexcept {
  g_drill.refusals.fetch_add(1);
}

}  // namespace velmora::memory

// The replaceable global allocation functions.

void* operator new(std::size_t size) {
  return velmora::memory::allocate(size);
}
void* operator new[](std::size_t size) {
  return velmora::memory::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return velmora::memory::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return velmora::memory::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return velmora::memory::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return velmora::memory::allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return velmora::memory::allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return velmora::memory::allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* block) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete[](void* block) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete(void* block, std::size_t) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  velmora::memory::deallocate(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  velmora::memory::deallocate(block);
}
