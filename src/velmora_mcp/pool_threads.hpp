#pragma once
// The threads of a pool and their work loop, shared by the pools of both
// MCP transports: a queue, the pool's own order of turns, gives each free
// thread its next task, which runs outside the lock. Threads start on
// demand up to a bound and, given an idle lifetime, end after that long
// without work. At the end, the tasks still waiting are either all run
// (`finish`) or dropped unrun (`close`), and the threads are joined or left
// to end on their own.
//
// A queue provides, each called under the lock:
//   std::optional<Taken> take();   // the next task to run, if one may run
//   void done(Taken&);             // after it ran
//   Dropped drop_all();            // every waiting task, out of the queue (a container)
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
#include <utility>

namespace velmora_mcp {

template <class Queue>
class PoolThreads : public std::enable_shared_from_this<PoolThreads<Queue>> {
 public:
  using Lifetime = std::optional<std::chrono::milliseconds>;

  template <class... Args>
  PoolThreads(unsigned max_threads, Lifetime idle_lifetime, Args&&... args)
      : queue(std::forward<Args>(args)...),
        max_threads_(max_threads == 0 ? 1 : max_threads),
        idle_lifetime_(idle_lifetime) {}

  mutable std::mutex mutex;
  Queue queue;  // guarded by `mutex`
  unsigned running = 0;
  bool stopping = false;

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

  // Under the lock: the threads that ended for idleness, to be joined
  // outside it.
  std::list<std::thread> take_ended() {
    std::list<std::thread> out;
    out.swap(ended_);
    return out;
  }

  // Under the lock: threads alive now.
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Runs what still waits (new tasks are the caller's to refuse) and joins
  // the threads.
  void finish() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      threads.swap(threads_);
      threads.splice(threads.end(), ended_);
    }
    wake_.notify_all();
    join(threads);
  }

  // Drops what still waits, unrun, and lets the threads end once their
  // running task has; joins none.
  void close() {
    decltype(queue.drop_all()) dropped;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      dropped = queue.drop_all();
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
      std::lock_guard lock(mutex);
      threads.swap(threads_);
      threads.splice(threads.end(), ended_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.detach();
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

 private:
  void work(typename std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (auto next = queue.take()) {
        ++running;
        lock.unlock();
        Queue::run(*next);
        lock.lock();
        --running;
        queue.done(*next);
        continue;
      }
      if (stopping) return;
      ++sleeping_;
      auto woken = [&] { return wakeups_ > 0 || stopping; };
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

  const unsigned max_threads_;
  const Lifetime idle_lifetime_;
  std::condition_variable wake_;
  std::list<std::thread> threads_;  // alive
  std::list<std::thread> ended_;    // ended for idleness, not joined yet
  unsigned sleeping_ = 0;           // threads waiting for work
  unsigned wakeups_ = 0;            // of those, how many were told to wake
};

}  // namespace velmora_mcp
