#pragma once
// Giving back to the system the memory a crowd of connections took, once it
// has gone. The allocator keeps freed memory for reuse: after thousands of
// connections have come and gone, the process would stay as large as at
// their peak. Once the open connections fall from a high mark to a small
// part of it, the free memory is returned (glibc's malloc_trim), on a
// worker thread, at most once in a while.

#include <chrono>
#include <cstddef>
#include <mutex>

namespace velmora_mcp {
class WorkerPool;
}

namespace velmora_mcp::web {

// When a crowd has gone (no I/O: the clock is given).
class CrowdWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Fewer connections than this at the peak are no crowd.
  static constexpr std::size_t kCrowd = 64;
  // A crowd has gone once at most this part of its peak is left.
  static constexpr std::size_t kGoneFraction = 8;
  static constexpr auto kMinInterval = std::chrono::seconds(5);

  // Notes the connections open now; true when the memory should be given
  // back now.
  bool note(std::size_t open, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::size_t peak_ = 0;
  Clock::time_point last_{};
  bool trimmed_ = false;
};

// Notes that a connection closed, `open` being left; gives the memory back
// on `pool` once a crowd has gone.
void connection_closed(std::size_t open, WorkerPool& pool);

}  // namespace velmora_mcp::web
