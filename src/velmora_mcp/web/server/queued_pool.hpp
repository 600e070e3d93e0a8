#pragma once
// Threads of their own with a bounded queue, for work that a crowd could
// otherwise pile up without end: a task past the bound is refused at once,
// and a task that waits can be taken back out (its client went away), which
// frees its place and everything it holds at once rather than when a thread
// would have reached it. No I/O here.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>

namespace velmora_mcp::web {

class QueuedPool {
 public:
  // A task in the queue; the caller keeps it to take the task back out.
  class Entry;

  QueuedPool(unsigned threads, std::size_t max_waiting);
  // Drops what still waits and joins the threads.
  ~QueuedPool();
  QueuedPool(const QueuedPool&) = delete;
  QueuedPool& operator=(const QueuedPool&) = delete;

  // Queues `task`; null when `max_waiting` tasks wait already (or the pool
  // has stopped).
  std::shared_ptr<Entry> submit(std::function<void()> task);
  // Takes `entry` out while it still waits: its task is destroyed unrun and
  // its place is free. False once a thread has taken it.
  bool withdraw(const std::shared_ptr<Entry>& entry);

  std::size_t waiting() const;

  // Drops what still waits, lets the running tasks end and joins the
  // threads.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora_mcp::web
