#pragma once
// A fixed set of threads that run submitted tasks in submission order.

#include <functional>
#include <memory>

namespace velmora_mcp {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // finishes every queued task
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

  // Whether no task is queued or running.
  bool idle() const;

  // Finishes every queued task and joins the threads.
  void finish();

  // Drops queued tasks (they never run), lets the running ones end and joins
  // the threads.
  void stop();

  // Drops queued tasks and lets the threads go: a running task ends on its
  // own and its thread then exits. For a process that is about to exit.
  void abandon();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora_mcp
