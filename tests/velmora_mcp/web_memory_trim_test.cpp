// The trim of free memory after a large message or answer, counted through
// the trim the service's part is given: none after a smaller one, one after
// one of 1 MiB or more, and at most one a second, those asked for meanwhile
// being one.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "velmora_mcp/web/server/memory_trim.hpp"
#include "velmora_mcp/worker_pool.hpp"

namespace velmora_mcp::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The times the trims ran.
struct Trims {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> at;

  void ran() {
    std::lock_guard lock(mutex);
    at.push_back(Clock::now());
    changed.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return at.size();
  }
  // The times of the first `n`, once they have run (within 10 s).
  std::vector<Clock::time_point> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return at.size() >= n; });
    return at;
  }
};

// An io_context run on a thread of its own while the object lives.
struct Running {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Running() { stop(); }
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

TEST(MemoryTrim, ALargeMessageIsTrimmedAfterAtMostOnceASecond) {
  Trims trims;
  WorkerPool pool(1);
  Running running;
  MemoryTrim trim(boost::asio::make_strand(running.io), pool, [&trims] { trims.ran(); });

  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) trim.after(MemoryTrim::kLarge - 1);
  // Time for a trim to run, were one asked for.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trims.count(), 0u) << "trimmed after a message below 1 MiB";

  trim.after(MemoryTrim::kLarge);
  EXPECT_EQ(trims.wait_for(1).size(), 1u) << "no trim after a message of 1 MiB";
  for (int i = 0; i < 5; ++i) trim.after(4 * MemoryTrim::kLarge);
  const auto at = trims.wait_for(2);
  ASSERT_EQ(at.size(), 2u) << "no trim after the next large messages";
  // The second waited for its turn, a second after the first was let run.
  EXPECT_GE(at[1] - start, 1s);
  // Time for more trims to run, were those asked for meanwhile not one.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(trims.count(), 2u);
  running.stop();
}

}  // namespace
}  // namespace velmora_mcp::web
