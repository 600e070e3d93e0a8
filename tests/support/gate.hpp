#pragma once
// A gate for a fake's handlers: while it is closed, a handler that passes
// it waits; it counts those that came. Hold it in a std::shared_ptr shared
// with the handlers, which may still run once the test is over.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::testing {

class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}

  // Counts the arrival and waits while the gate is closed.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

  // Opens or closes the gate; `recount` starts the count afresh.
  void set(bool open, bool recount = false) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
      if (recount) arrived_ = 0;
    }
    changed_.notify_all();
  }

  // Waits until at least `count` have come; false when they have not
  // within `timeout`.
  bool wait_for(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_ >= count; });
  }

  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_;
};

}  // namespace velmora::testing
