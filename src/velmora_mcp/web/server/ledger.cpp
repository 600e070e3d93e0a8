#include "velmora_mcp/web/server/ledger.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "velmora_mcp/web/limits.hpp"

namespace velmora_mcp::web {

Ledger::Ledger(const Bounds& bounds)
    : mcp_(bounds.mcp_bodies, bounds.mcp_bodies_per_user),
      large_(bounds.large_bodies),
      small_(bounds.small_bodies),
      tiny_(bounds.tiny_bodies),
      held_bound_(bounds.held),
      per_user_(bounds.held_per_user),
      anonymous_(bounds.held_anonymous) {}

Ledger::~Ledger() {
  if (charges_ != 0) {
    std::fputs("a request's charge outlived the ledger\n", stderr);
    std::abort();
  }
}

BodyShare& Ledger::anonymous_share(std::optional<std::uint64_t> announced) {
  if (!announced || *announced > kSmallBodyBytes) return large_;
  return *announced <= kTinyBodyBytes ? tiny_ : small_;
}

std::optional<Charge> Ledger::charge(const Owner& owner, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (!take(owner, bytes)) return std::nullopt;
  ++charges_;
  return Charge(*this, owner, bytes);
}

std::size_t Ledger::held(const Owner& owner) const {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second;
}

std::size_t Ledger::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t Ledger::part_of(const Owner& owner) const {
  return owner ? per_user_ : anonymous_;
}

bool Ledger::take(const Owner& owner, std::size_t bytes) {
  auto [it, added] = owners_.try_emplace(owner, 0);
  if (bytes > part_of(owner) - it->second || bytes > held_bound_ - held_) {
    if (added) owners_.erase(it);
    return false;
  }
  it->second += bytes;
  held_ += bytes;
  return true;
}

void Ledger::give_back(const Owner& owner, std::size_t bytes) {
  if (auto it = owners_.find(owner); it != owners_.end() && (it->second -= bytes) == 0) owners_.erase(it);
  held_ -= bytes;
}

Charge::Charge(Ledger& ledger, Ledger::Owner owner, std::size_t bytes)
    : ledger_(&ledger), owner_(owner), bytes_(bytes) {}

Charge::Charge(Charge&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), owner_(other.owner_), bytes_(other.bytes_) {}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    ledger_ = std::exchange(other.ledger_, nullptr);
    owner_ = other.owner_;
    bytes_ = other.bytes_;
  }
  return *this;
}

Charge::~Charge() {
  release();
}

bool Charge::resize(std::size_t bytes) {
  if (ledger_ == nullptr) return false;
  std::lock_guard lock(ledger_->mutex_);
  if (bytes > bytes_) {
    if (!ledger_->take(owner_, bytes - bytes_)) return false;
  } else {
    ledger_->give_back(owner_, bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

void Charge::release() {
  if (ledger_ == nullptr) return;
  Ledger* ledger = std::exchange(ledger_, nullptr);
  std::lock_guard lock(ledger->mutex_);
  ledger->give_back(owner_, bytes_);
  --ledger->charges_;
}

}  // namespace velmora_mcp::web
