#pragma once
// Giving back to the system the memory the allocator keeps once it is
// freed. The allocator keeps freed memory for reuse: after a large message
// or answer has gone, or thousands of connections have come and gone, the
// process would stay as large as at their peak. Large blocks are mapped
// apart (`map_large_blocks_apart`, which the service calls once as it
// starts), so that they go back as they are freed; the rest of the free memory is returned
// (glibc's malloc_trim) on a worker thread, never an I/O one (trimming a
// large heap takes a while), at most once in a while: a trim asked for too
// soon after the last waits for its turn, and those asked for meanwhile are
// one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora_mcp {
class WorkerPool;
}

namespace velmora_mcp::web {

// When a crowd of connections has gone (no I/O: the clock is given).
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

// The pace of trims (no I/O: the clock is given).
class TrimPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::seconds(1);

  // A trim is wanted at `now`: how long until it may run, or nothing when
  // one is already waiting for its turn.
  std::optional<Clock::duration> wanted(Clock::time_point now);
  // The waiting trim runs at `now`.
  void ran(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  bool waiting_ = false;
};

class MemoryTrim {
 public:
  // Messages and answers at least this large are trimmed after.
  static constexpr std::size_t kLarge = 1024 * 1024;

  // What a trim does: by default the allocator's malloc_trim.
  using Trim = std::function<void()>;

  // Trims run on `pool`; their turns are kept on `strand`.
  MemoryTrim(const boost::asio::any_io_executor& strand, WorkerPool& pool, Trim trim = {});
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // A connection closed, `open` being left: trims once a crowd has gone.
  void after_connection(std::size_t open);
  // A message or answer of `bytes` has gone: trims when it was large.
  void after(std::size_t bytes);

 private:
  void want();  // on the strand

  boost::asio::any_io_executor strand_;
  WorkerPool& pool_;
  Trim trim_;
  boost::asio::steady_timer timer_;
  CrowdWatch crowd_;
  TrimPace pace_;
};

}  // namespace velmora_mcp::web
