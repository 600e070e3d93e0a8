#pragma once
// Threads that run submitted tasks in submission order. A pool may bound
// its queue, for work that a crowd could otherwise pile up without end: a
// task past the bound is refused at once. A task that waits can be taken
// back out (its client went away), which frees its place and everything it
// holds at once rather than when a thread would have reached it.

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>

namespace velmora_mcp {

template <class Queue>
class PoolThreads;

class WorkerPool {
 public:
  // A task in the queue; the submitter keeps it to take the task back out.
  class Entry;

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit WorkerPool(unsigned threads, std::size_t max_waiting = kUnbounded);
  ~WorkerPool();  // `stop`
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; null, and `task` destroyed unrun, when `max_waiting`
  // tasks wait already or the pool has stopped taking tasks.
  std::shared_ptr<Entry> submit(std::function<void()> task);
  // Takes `entry` out while it still waits: its task is destroyed unrun and
  // its place is free. False once a thread has taken it.
  bool withdraw(const std::shared_ptr<Entry>& entry);

  std::size_t waiting() const;
  // Whether no task is queued or running.
  bool idle() const;

  // Takes no more tasks, finishes every queued one and joins the threads.
  void finish();
  // Drops the queued tasks (they never run) and takes no more; the running
  // ones go on.
  void close();
  // `close`, then lets the running tasks end and joins the threads.
  void stop();
  // `close`, and lets the threads go: a running task ends on its own and
  // its thread then exits. For a process that is about to exit.
  void abandon();

  struct Queue;

 private:
  std::shared_ptr<PoolThreads<Queue>> threads_;
};

}  // namespace velmora_mcp
