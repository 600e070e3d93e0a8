#pragma once
// The threads of a pool and their work loop, shared by the pools of both
// MCP transports. The pool keeps its lock, its threads and their state to
// itself: its user gives it a queue (the user's own order of turns) and says
// what to do with it (add work, take some back out, read it); the pool does
// each under its lock, wakes or starts threads for work that may start, and
// runs every task outside the lock. Threads start on demand up to a bound
// and, given an idle lifetime, end after that long without work. At the end,
// the tasks still waiting are either all run (`finish`) or dropped unrun
// (`close`), and the threads are joined or left to end on their own.
//
// A queue provides, each called under the lock:
//   std::optional<Taken> take();   // the next task to run, if one may run
//   void done(Taken&);             // after it ran
//   Dropped drop_all();            // every waiting task, out of the queue (a container)
//   bool empty() const;            // whether no task waits (nor, in its count, runs)
// and `static void run(Taken&)`, outside the lock, which runs the task and
// lets go of what it holds before the lock is taken again.

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace velmora_mcp {

template <class Queue>
class PoolThreads : public std::enable_shared_from_this<PoolThreads<Queue>> {
 public:
  using Lifetime = std::optional<std::chrono::milliseconds>;

  template <class... Args>
  PoolThreads(unsigned max_threads, Lifetime idle_lifetime, Args&&... args)
      : queue_(std::forward<Args>(args)...),
        max_threads_(max_threads == 0 ? 1 : max_threads),
        idle_lifetime_(idle_lifetime) {}

  // Adds work: `add(queue)` runs under the lock and returns how many of the
  // tasks it added may start now; that many threads wake or start for them.
  // False, without calling `add`, once the pool has stopped taking work.
  template <class Add>
  bool add(Add&& add) {
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      for (unsigned n = std::forward<Add>(add)(queue_); n > 0; --n) want_thread();
      ended.swap(ended_);
    }
    // Threads that ended for idleness are joined outside the lock.
    join(ended);
    return true;
  }

  // Changes the waiting work without adding any (takes a task back out,
  // say): `change(queue)` under the lock, and its result. What it takes out
  // of the queue leaves in the result, to be let go after the lock.
  template <class Change>
  auto change(Change&& change) -> std::invoke_result_t<Change, Queue&> {
    std::lock_guard lock(mutex_);
    return std::forward<Change>(change)(queue_);
  }

  // `read(queue)` under the lock, and its result.
  template <class Read>
  auto read(Read&& read) const -> std::invoke_result_t<Read, const Queue&> {
    std::lock_guard lock(mutex_);
    return std::forward<Read>(read)(std::as_const(queue_));
  }

  // Whether the pool has stopped taking work.
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Whether no task waits or runs.
  bool idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && running_ == 0;
  }

  // Threads alive now.
  unsigned threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(threads_.size());
  }

  // Runs what still waits (new tasks are refused) and joins the threads.
  void finish() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
      threads.splice(threads.end(), ended_);
    }
    wake_.notify_all();
    join(threads);
  }

  // Drops what still waits, unrun, refuses new tasks, and lets the threads
  // end once their running task has; joins none.
  void close() {
    decltype(queue_.drop_all()) dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped = queue_.drop_all();
    }
    wake_.notify_all();
    // Outside the lock: what the tasks hold may take locks of its own.
    dropped.clear();
  }

  // `close`, and the threads are left to end on their own.
  void abandon() {
    close();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      threads.splice(threads.end(), ended_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.detach();
    }
  }

 private:
  // Under the lock. A task can start now: an idle thread wakes for it, or a
  // new thread starts while there are fewer than the bound.
  void want_thread() {
    if (sleeping_ > wakeups_) {
      ++wakeups_;
      wake_.notify_one();
      return;
    }
    if (threads_.size() >= max_threads_) return;
    auto slot = threads_.emplace(threads_.end());
    try {
      *slot = std::thread([self = this->shared_from_this(), slot] { self->work(slot); });
    } catch (const std::system_error&) {
      // Out of threads: the task waits for one of those running (or, with
      // none, for the next task to try again).
      threads_.erase(slot);
    }
  }

  static void join(std::list<std::thread>& threads) {
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      // The last owner of a pool may be one of its own tasks.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  void work(typename std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto next = queue_.take()) {
        ++running_;
        lock.unlock();
        Queue::run(*next);
        lock.lock();
        --running_;
        queue_.done(*next);
        continue;
      }
      if (stopping_) return;
      ++sleeping_;
      auto woken = [&] { return wakeups_ > 0 || stopping_; };
      bool awake = true;
      if (idle_lifetime_) {
        awake = wake_.wait_for(lock, *idle_lifetime_, woken);
      } else {
        wake_.wait(lock, woken);
      }
      --sleeping_;
      if (wakeups_ > 0) --wakeups_;
      if (!awake) {
        // Idle for long: the thread ends; the next task or `finish` joins it.
        ended_.splice(ended_.end(), threads_, self);
        return;
      }
    }
  }

  mutable std::mutex mutex_;
  Queue queue_;  // the rest guarded by `mutex_` too
  unsigned running_ = 0;
  bool stopping_ = false;
  const unsigned max_threads_;
  const Lifetime idle_lifetime_;
  std::condition_variable wake_;
  std::list<std::thread> threads_;  // alive
  std::list<std::thread> ended_;    // ended for idleness, not joined yet
  unsigned sleeping_ = 0;           // threads waiting for work
  unsigned wakeups_ = 0;            // of those, how many were told to wake
};

}  // namespace velmora_mcp
