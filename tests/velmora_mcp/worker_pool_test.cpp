// The worker pool at its end: closed, it takes no more work and drops what
// waits; destroyed, it drops what waits and lets what runs end first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "velmora_mcp/worker_pool.hpp"

namespace velmora_mcp {
namespace {

using namespace std::chrono_literals;

// A task that holds the pool's one thread until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// What a task holds, and whether the pool has let go of it.
struct Held {
  struct Token {
    std::promise<void> gone;
    ~Token() { gone.set_value(); }
  };
  std::shared_ptr<Token> token = std::make_shared<Token>();
  std::future<void> gone = token->gone.get_future();
  bool went() { return gone.wait_for(10s) == std::future_status::ready; }
};

TEST(WorkerPool, ClosedItTakesNoMoreWork) {
  WorkerPool pool(1);
  Gate gate;
  ASSERT_TRUE(pool.submit([&gate] { gate.enter_and_wait(); }));
  gate.wait_entered();
  std::atomic<int> ran{0};
  Held waiting;
  ASSERT_TRUE(pool.submit([&ran, token = std::move(waiting.token)] { ++ran; }));
  pool.close();
  EXPECT_TRUE(waiting.went()) << "a waiting task was kept";
  EXPECT_EQ(pool.waiting(), 0u);
  Held refused;
  EXPECT_FALSE(pool.submit([&ran, token = std::move(refused.token)] { ++ran; }));
  EXPECT_TRUE(refused.went()) << "a refused task was kept";
  gate.release();
  pool.finish();
  EXPECT_EQ(ran, 0);
}

TEST(WorkerPool, DestroyedItDropsWhatWaitsAndLetsWhatRunsEnd) {
  auto pool = std::make_unique<WorkerPool>(1);
  Gate gate;
  std::atomic<bool> running_ended{false};
  pool->submit([&] {
    gate.enter_and_wait();
    running_ended = true;
  });
  gate.wait_entered();
  std::atomic<bool> waiting_ran{false};
  Held waiting;
  pool->submit([&waiting_ran, token = std::move(waiting.token)] { waiting_ran = true; });
  std::thread destroying([&pool] { pool.reset(); });
  // Dropped while the running task still holds the only thread.
  EXPECT_TRUE(waiting.went()) << "the waiting task was kept";
  gate.release();
  destroying.join();
  EXPECT_TRUE(running_ended);
  EXPECT_FALSE(waiting_ran);
}

}  // namespace
}  // namespace velmora_mcp
