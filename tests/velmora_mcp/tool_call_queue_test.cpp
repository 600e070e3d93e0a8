// Tool calls of the HTTP service: one user's calls beyond the cap wait in
// that user's queue, in order, while another user's call runs at once; a
// cancelled waiting call leaves the queue without waiting for a turn.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "velmora_mcp/tool_call_queue.hpp"

namespace {

using velmora_mcp::ToolCallQueue;

// Calls that block until released, and the order in which they started.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  bool open = false;

  ToolCallQueue::Call call(std::string name, std::function<bool()> cancelled = {}) {
    return {[this, name] {
              std::unique_lock lock(mutex);
              started.push_back(name);
              changed.notify_all();
              changed.wait(lock, [&] { return open; });
            },
            std::move(cancelled)};
  }
  // Waits until `n` calls have started; their names in order.
  std::vector<std::string> wait_started(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started.size() >= n; });
    return started;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// A cap of one makes the order of a user's calls visible.
TEST(ToolCallQueue, AUserBeyondTheCapWaitsInOrderWhileOthersRun) {
  Gate gate;
  ToolCallQueue queue(8, 1);
  for (const char* name : {"a1", "a2", "a3"}) queue.submit(1, gate.call(name));
  EXPECT_EQ(gate.wait_started(1), (std::vector<std::string>{"a1"}));
  queue.submit(2, gate.call("b1"));
  EXPECT_EQ(gate.wait_started(2), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_FALSE(queue.idle());
  gate.release();
  EXPECT_EQ(gate.wait_started(4), (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  queue.finish();
  EXPECT_TRUE(queue.idle());
}

TEST(ToolCallQueue, ACancelledWaitingCallLeavesTheQueueAtOnce) {
  Gate gate;
  ToolCallQueue queue(4, 1);
  std::atomic<bool> cancelled{false};
  bool dropped_ran = false;
  queue.submit(1, gate.call("running"));
  gate.wait_started(1);
  queue.submit(1, {[&] { dropped_ran = true; }, [&] { return cancelled.load(); }});
  queue.submit(1, gate.call("next"));
  queue.drop_cancelled(1);
  EXPECT_FALSE(dropped_ran) << "not cancelled yet";
  cancelled = true;
  queue.drop_cancelled(1);
  EXPECT_TRUE(dropped_ran) << "ran here, at once, without a turn";
  gate.release();
  EXPECT_EQ(gate.wait_started(2), (std::vector<std::string>{"running", "next"}));
  queue.finish();
}

}  // namespace
