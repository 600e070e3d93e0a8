// Tool calls of the HTTP service: one user's calls beyond the cap wait in
// that user's queue, in order, and only so many of them; threads grow for
// users with nothing running and the next free one goes to the user with the
// fewest calls running; a cancelled call leaves the queue without waiting for
// a turn, also one cancelled before it was queued; what a call holds goes
// once it leaves the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmora_mcp/tool_call_queue.hpp"

namespace {

using velmora_mcp::ToolCallQueue;
using namespace std::chrono_literals;

ToolCallQueue::Limits limits(unsigned threads, unsigned per_user, unsigned waiting = 64,
                             std::chrono::milliseconds idle = 60s) {
  return {threads, per_user, waiting, idle};
}

// Calls that block until released, and the order in which they started.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::set<std::string> released;
  bool all_released = false;

  ToolCallQueue::Call call(std::string name, std::function<bool()> cancelled = {}) {
    return {[this, name] {
              std::unique_lock lock(mutex);
              started.push_back(name);
              changed.notify_all();
              changed.wait(lock, [&] { return all_released || released.contains(name); });
            },
            std::move(cancelled)};
  }
  // Waits until `n` calls have started; their names in order.
  std::vector<std::string> wait_started(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started.size() >= n; });
    return started;
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex);
    released.insert(name);
    changed.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex);
    all_released = true;
    changed.notify_all();
  }
};

// A cap of one makes the order of a user's calls visible.
TEST(ToolCallQueue, AUserBeyondTheCapWaitsInOrderWhileOthersRun) {
  Gate gate;
  ToolCallQueue queue(limits(8, 1));
  for (const char* name : {"a1", "a2", "a3"}) queue.submit(1, gate.call(name));
  EXPECT_EQ(gate.wait_started(1), (std::vector<std::string>{"a1"}));
  queue.submit(2, gate.call("b1"));
  EXPECT_EQ(gate.wait_started(2), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_FALSE(queue.idle());
  gate.release_all();
  EXPECT_EQ(gate.wait_started(4), (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  queue.finish();
  EXPECT_TRUE(queue.idle());
}

// Threads start as users need them, past any fixed number, up to the bound,
// and end once idle.
TEST(ToolCallQueue, ThreadsGrowForUsersWithNothingRunningAndEndWhenIdle) {
  Gate gate;
  ToolCallQueue queue(limits(24, 2, 64, 50ms));
  EXPECT_EQ(queue.threads(), 0u);
  for (int user = 0; user < 20; ++user) {
    for (int i = 0; i < 3; ++i) queue.submit(user, gate.call("u" + std::to_string(user)));
  }
  // Two of each of the first users, then every thread is busy.
  EXPECT_EQ(gate.wait_started(24).size(), 24u);
  EXPECT_EQ(queue.threads(), 24u);
  gate.release_all();
  gate.wait_started(60);
  for (int i = 0; i < 400 && queue.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queue.threads(), 0u);
  EXPECT_TRUE(queue.idle());
}

// With every thread busy, the one that frees up serves the user with the
// fewest calls running, not the call that came first.
TEST(ToolCallQueue, AFreeThreadGoesToTheUserWithTheFewestRunning) {
  Gate gate;
  ToolCallQueue queue(limits(3, 3));
  for (const char* name : {"a1", "a2", "b1"}) queue.submit(name[0] == 'a' ? 1 : 2, gate.call(name));
  gate.wait_started(3);
  queue.submit(1, gate.call("a3"));  // a waits first, with two running
  queue.submit(2, gate.call("b2"));  // b has one running
  queue.submit(3, gate.call("c1"));  // c has none
  gate.release("a1");                // a now runs one, b one, c none
  EXPECT_EQ(gate.wait_started(4).back(), "c1");
  gate.release("a2");  // a runs none, b one
  EXPECT_EQ(gate.wait_started(5).back(), "a3");
  gate.release_all();
  EXPECT_EQ(gate.wait_started(6).back(), "b2");
  queue.finish();
}

// Past the bound of waiting calls a call is refused at once and never runs.
TEST(ToolCallQueue, AUsersWaitingCallsAreBounded) {
  Gate gate;
  ToolCallQueue queue(limits(8, 1, 2));
  std::atomic<bool> refused_ran{false};
  EXPECT_EQ(queue.submit(1, gate.call("running")), ToolCallQueue::Submitted::accepted);
  gate.wait_started(1);
  EXPECT_EQ(queue.submit(1, gate.call("w1")), ToolCallQueue::Submitted::accepted);
  EXPECT_EQ(queue.submit(1, gate.call("w2")), ToolCallQueue::Submitted::accepted);
  EXPECT_EQ(queue.submit(1, {[&] { refused_ran = true; }, {}}), ToolCallQueue::Submitted::refused);
  // Another user's queue is its own.
  EXPECT_EQ(queue.submit(2, gate.call("other")), ToolCallQueue::Submitted::accepted);
  gate.release_all();
  queue.finish();
  EXPECT_EQ(gate.started.size(), 4u);
  EXPECT_FALSE(refused_ran);
}

TEST(ToolCallQueue, ACancelledWaitingCallLeavesTheQueueAtOnce) {
  Gate gate;
  ToolCallQueue queue(limits(4, 1));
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
  gate.release_all();
  EXPECT_EQ(gate.wait_started(2), (std::vector<std::string>{"running", "next"}));
  queue.finish();
}

// A cancel that came before the call reached the queue: it runs at once (and
// does no work) instead of waiting for a turn.
TEST(ToolCallQueue, ACallCancelledBeforeItIsQueuedIsDroppedAtOnce) {
  Gate gate;
  ToolCallQueue queue(limits(4, 1));
  queue.submit(1, gate.call("running"));
  gate.wait_started(1);
  bool dropped_ran = false;
  EXPECT_EQ(queue.submit(1, {[&] { dropped_ran = true; }, [] { return true; }}),
            ToolCallQueue::Submitted::dropped);
  EXPECT_TRUE(dropped_ran);
  gate.release_all();
  queue.finish();
}

// What a call holds (its message, and the bytes it keeps of its user's
// part) goes as soon as the call leaves the queue, whichever way: refused,
// dropped once cancelled, or run.
TEST(ToolCallQueue, WhatACallHoldsGoesOnceItLeavesTheQueue) {
  struct Held {
    std::promise<void> gone;
    ~Held() { gone.set_value(); }
  };
  struct Tracked {
    std::shared_ptr<Held> held = std::make_shared<Held>();
    std::future<void> gone = held->gone.get_future();
    bool went() { return gone.wait_for(10s) == std::future_status::ready; }
  };
  Gate gate;
  ToolCallQueue queue(limits(4, 1, 1));
  Tracked ran;
  queue.submit(1, {[&gate, held = std::move(ran.held)] { gate.call("running").run(); }, {}});
  gate.wait_started(1);
  std::atomic<bool> cancelled{false};
  Tracked dropped;
  queue.submit(1, {[held = std::move(dropped.held)] {}, [&] { return cancelled.load(); }});
  Tracked refused;
  EXPECT_EQ(queue.submit(1, {[held = std::move(refused.held)] {}, {}}), ToolCallQueue::Submitted::refused);
  EXPECT_TRUE(refused.went());
  cancelled = true;
  queue.drop_cancelled(1);
  EXPECT_TRUE(dropped.went());
  gate.release_all();
  EXPECT_TRUE(ran.went());
  queue.finish();
}

// Stopping drops the waiting calls unrun, lets the running one end and
// joins; a call submitted afterwards is refused.
TEST(ToolCallQueue, StopDropsWaitingCallsAndJoins) {
  Gate gate;
  ToolCallQueue queue(limits(4, 1));
  queue.submit(1, gate.call("running"));
  gate.wait_started(1);
  // The waiting call tells when the queue lets go of it: dropped, it is
  // destroyed unrun while the running call still holds its thread.
  struct Dropped {
    std::promise<void> gone;
    ~Dropped() { gone.set_value(); }
  };
  auto dropped = std::make_shared<Dropped>();
  auto gone = dropped->gone.get_future();
  std::atomic<bool> waiting_ran{false};
  queue.submit(1, {[&waiting_ran, held = std::move(dropped)] { waiting_ran = true; }, {}});
  std::thread stopper([&] { queue.stop(); });
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready) << "stop kept the waiting call";
  gate.release_all();
  stopper.join();
  EXPECT_FALSE(waiting_ran);
  EXPECT_EQ(queue.threads(), 0u);
  EXPECT_EQ(queue.submit(2, {[] {}, {}}), ToolCallQueue::Submitted::refused);
}

// Closed, the queue takes no more calls; the running one goes on.
TEST(ToolCallQueue, ClosedItTakesNoMoreCalls) {
  Gate gate;
  ToolCallQueue queue(limits(4, 1));
  queue.submit(1, gate.call("running"));
  gate.wait_started(1);
  queue.close();
  std::atomic<bool> refused_ran{false};
  EXPECT_EQ(queue.submit(2, {[&] { refused_ran = true; }, {}}), ToolCallQueue::Submitted::refused);
  EXPECT_EQ(queue.submit(1, {[&] { refused_ran = true; }, {}}), ToolCallQueue::Submitted::refused);
  gate.release_all();
  queue.finish();
  EXPECT_FALSE(refused_ran);
  EXPECT_EQ(gate.started, (std::vector<std::string>{"running"}));
}

// Whether a waiting call is cancelled is the session's to say, under locks
// of its own: the queue asks without holding its lock, so that others'
// calls go on meanwhile; the calls still wanted keep their places, ahead of
// the user's calls that came during the check, and none of those starts
// before them.
TEST(ToolCallQueue, CancelsAreAskedOutsideTheLockAndTheOrderHolds) {
  Gate gate;
  ToolCallQueue queue(limits(1, 1));
  queue.submit(2, gate.call("other"));  // holds the only thread
  gate.wait_started(1);
  std::atomic<bool> cancel{false};
  bool went_on = false;
  std::future<void> others;  // outlives the check, whatever lock it holds
  auto cancelled = [&] {
    if (!cancel) return false;
    // While the check runs: a call of the same user comes, and the thread
    // frees up.
    others = std::async(std::launch::async, [&] {
      queue.submit(1, gate.call("d"));
      gate.release("other");
    });
    went_on = others.wait_for(5s) == std::future_status::ready;
    // Time for the freed thread to take a call, were one of the user's
    // calls there to take.
    std::this_thread::sleep_for(200ms);
    return true;
  };
  bool dropped_ran = false;
  queue.submit(1, gate.call("a"));
  queue.submit(1, {[&] { dropped_ran = true; }, cancelled});
  queue.submit(1, gate.call("c"));
  cancel = true;
  queue.drop_cancelled(1);
  EXPECT_TRUE(went_on) << "the check held the queue's lock";
  EXPECT_TRUE(dropped_ran);
  gate.release_all();
  EXPECT_EQ(gate.wait_started(4), (std::vector<std::string>{"other", "a", "c", "d"}));
  queue.finish();
  EXPECT_TRUE(queue.idle());
}

}  // namespace
