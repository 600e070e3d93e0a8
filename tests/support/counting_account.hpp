#pragma once
// A memory account of a test's own: it sums what it is told (signed, so that
// blocks the work frees but did not take count below its start), keeps the
// peak of that sum, refuses past an optional limit, counts the notes that
// a request was sent and that a change was, and keeps the statuses told of
// the answers to changes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "common/memory_account.hpp"

namespace velmora::testing {

class CountingAccount final : public velmora::memory::Account {
 public:
  using Taken = velmora::memory::Taken;

  explicit CountingAccount(std::int64_t limit = std::numeric_limits<std::int64_t>::max(),
                           Taken refusal = Taken::no_room)
      : limit_(limit), refusal_(refusal) {}

  Taken take(std::size_t bytes, bool may_refuse) override {
    std::lock_guard lock(mutex_);
    const auto more = static_cast<std::int64_t>(bytes);
    if (may_refuse && held_ + more > limit_) return refusal_;
    held_ += more;
    peak_ = std::max(peak_, held_);
    return Taken::granted;
  }
  void give_back(std::size_t bytes) noexcept override {
    std::lock_guard lock(mutex_);
    held_ -= static_cast<std::int64_t>(bytes);
  }
  void sent() noexcept override {
    std::lock_guard lock(mutex_);
    ++sends_;
  }
  void committed() noexcept override {
    std::lock_guard lock(mutex_);
    ++commits_;
  }
  void change_answered(int status) noexcept override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
  }

  // What another allocator (one that does not go through operator new)
  // took (positive) or gave back (negative) for the work.
  void told(std::int64_t delta) noexcept {
    std::lock_guard lock(mutex_);
    held_ += delta;
    peak_ = std::max(peak_, held_);
  }

  std::int64_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::int64_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  int sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
  }
  int commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
  }
  std::vector<int> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  const std::int64_t limit_;
  const Taken refusal_;
  std::int64_t held_ = 0;
  std::int64_t peak_ = 0;
  int sends_ = 0;
  int commits_ = 0;
  std::vector<int> statuses_;
};

}  // namespace velmora::testing
