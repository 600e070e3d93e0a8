/*
 * Keeps one share's count of bytes in bodies being received, all under the share's mutex. Each
 * BodyHold raises or lowers its own count through hold(). On new bytes, hold() moves the body to
 * the back of the share's list of unfinished bodies, and of its owner's list too. When the new
 * bytes do not fit, it ends bodies from the front of those lists until they do. read_whole() and
 * release() take a hold off the lists. A hold's destructor releases it and lowers the share's
 * count of live holds, which the share's destructor checks.
 */
#include "velmora_mcp/web/server/body_budget.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velmora_mcp::web {

BodyShare::BodyShare(std::size_t bound, std::size_t per_owner) : bound_(bound), per_owner_(per_owner) {}

BodyShare::~BodyShare() {
  if (holds_ != 0) {
    std::fputs("a request body's hold outlived its share\n", stderr);
    std::abort();
  }
}

std::size_t BodyShare::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Runs under the share's lock, taken by the hold() that needs room; the owner's part is looked up
// here, never created.
void BodyShare::end(BodyHold& hold) {
  held_ -= hold.held_;
  if (hold.owner_) {
    if (auto part = owners_.find(*hold.owner_); part != owners_.end()) part->second.held -= hold.held_;
  }
  hold.held_ = 0;
  hold.ended_ = true;
  hold.leave_unfinished();
}

BodyHold::BodyHold(BodyShare& share, std::optional<std::int64_t> owner, std::function<void()> ended)
    : share_(share), owner_(owner), on_end_(std::move(ended)) {
  std::lock_guard lock(share_.mutex_);
  ++share_.holds_;
}

BodyHold::~BodyHold() {
  release();
  std::lock_guard lock(share_.mutex_);
  --share_.holds_;
}

bool BodyHold::hold(std::size_t bytes) {
  std::lock_guard lock(share_.mutex_);
  if (ended_) return false;
  BodyShare::OwnerPart* part = nullptr;
  // The owner's part is created on its first hold; leave_unfinished erases it once it holds
  // nothing and has nothing arriving.
  if (share_.per_owner_ != 0 && owner_) part = &share_.owners_[*owner_];
  // Shrinking costs nothing and ends no body: with 100 held and bytes 60, 40 return to the share
  // and to the owner's part, and the body keeps its place in the lists.
  if (bytes <= held_) {
    share_.held_ -= held_ - bytes;
    if (part != nullptr) part->held -= held_ - bytes;
    held_ = bytes;
    return true;
  }
  const std::size_t more = bytes - held_;
  // New bytes: this body is now the last to have gone without one.
  if (!unfinished_) {
    unfinished_ = true;
    in_share_ = share_.unfinished_.insert(share_.unfinished_.end(), this);
    if (part != nullptr) in_owner_ = part->unfinished.insert(part->unfinished.end(), this);
  } else {
    share_.unfinished_.splice(share_.unfinished_.end(), share_.unfinished_, in_share_);
    if (part != nullptr) part->unfinished.splice(part->unfinished.end(), part->unfinished, in_owner_);
  }
  // Room is made by ending the body that has gone longest without a new
  // byte: first among the owner's own bodies past the owner's part, then
  // among all. This body itself may be that one, once no other is left.
  auto make_room = [&](std::list<BodyHold*>& unfinished, auto has_room) {
    while (!has_room()) {
      BodyHold* stalled = unfinished.front();
      share_.end(*stalled);
      // This body was itself the stalled front: it is ended, and its caller learns it from false,
      // so its own callback is not run.
      if (stalled == this) return false;
      if (stalled->on_end_) stalled->on_end_();
    }
    return true;
  };
  // The owner's part comes first. With per_owner 1000, a part holding 900 and more 200, the
  // owner's stalled bodies are ended until the rest plus 200 fits within 1000. Their bytes leave
  // the share's total too.
  if (part != nullptr &&
      !make_room(part->unfinished, [&] { return part->held + more <= share_.per_owner_; })) {
    return false;
  }
  if (!make_room(share_.unfinished_, [&] { return share_.held_ + more <= share_.bound_; })) return false;
  share_.held_ += more;
  if (part != nullptr) part->held += more;
  held_ = bytes;
  return true;
}

void BodyHold::read_whole() {
  std::lock_guard lock(share_.mutex_);
  leave_unfinished();
}

void BodyHold::release() {
  std::lock_guard lock(share_.mutex_);
  share_.held_ -= held_;
  if (owner_) {
    if (auto part = share_.owners_.find(*owner_); part != share_.owners_.end()) part->second.held -= held_;
  }
  held_ = 0;
  leave_unfinished();
}

bool BodyHold::ended() const {
  std::lock_guard lock(share_.mutex_);
  return ended_;
}

void BodyHold::leave_unfinished() {
  if (!owner_ || share_.per_owner_ == 0) {
    if (unfinished_) share_.unfinished_.erase(in_share_);
    unfinished_ = false;
    return;
  }
  auto part = share_.owners_.find(*owner_);
  if (unfinished_) {
    share_.unfinished_.erase(in_share_);
    part->second.unfinished.erase(in_owner_);
    unfinished_ = false;
  }
  // An owner with nothing held and nothing arriving leaves no trace.
  if (part != share_.owners_.end() && part->second.held == 0 && part->second.unfinished.empty()) {
    share_.owners_.erase(part);
  }
}

}  // namespace velmora_mcp::web
