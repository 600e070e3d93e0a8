#include "velmora_mcp/worker_pool.hpp"

#include <list>
#include <vector>

#include "velmora_mcp/pool_threads.hpp"

namespace velmora_mcp {

class WorkerPool::Entry {
 public:
  explicit Entry(std::function<void()> task) : task(std::move(task)) {}
  std::function<void()> task;
  // Guarded by the pool's mutex.
  std::list<std::shared_ptr<Entry>>::iterator at;
  bool queued = false;
};

// First come, first served.
struct WorkerPool::Queue {
  explicit Queue(std::size_t max_waiting) : max_waiting(max_waiting) {}
  const std::size_t max_waiting;
  std::list<std::shared_ptr<Entry>> waiting;

  using Taken = std::function<void()>;

  std::optional<Taken> take() {
    if (waiting.empty()) return std::nullopt;
    auto entry = std::move(waiting.front());
    waiting.pop_front();
    entry->queued = false;
    return std::move(entry->task);
  }
  static void run(Taken& task) {
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
  }
  void done(Taken&) {}
  std::vector<std::function<void()>> drop_all() {
    std::vector<std::function<void()>> dropped;
    for (auto& entry : waiting) {
      entry->queued = false;
      dropped.push_back(std::move(entry->task));
    }
    waiting.clear();
    return dropped;
  }
};

WorkerPool::WorkerPool(unsigned threads, std::size_t max_waiting)
    : state_(std::make_shared<PoolThreads<Queue>>(threads, std::nullopt, max_waiting)) {}

WorkerPool::~WorkerPool() {
  stop();
}

std::shared_ptr<WorkerPool::Entry> WorkerPool::submit(std::function<void()> task) {
  auto entry = std::make_shared<Entry>(std::move(task));
  std::lock_guard lock(state_->mutex);
  auto& queue = state_->queue;
  if (state_->stopping || queue.waiting.size() >= queue.max_waiting) return nullptr;
  entry->at = queue.waiting.insert(queue.waiting.end(), entry);
  entry->queued = true;
  state_->want_thread();
  return entry;
}

bool WorkerPool::withdraw(const std::shared_ptr<Entry>& entry) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(state_->mutex);
    if (!entry->queued) return false;
    state_->queue.waiting.erase(entry->at);
    entry->queued = false;
    dropped = std::move(entry->task);
  }
  // Outside the lock: what the task holds may take locks of its own.
  dropped = nullptr;
  return true;
}

std::size_t WorkerPool::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.waiting.size();
}

bool WorkerPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.waiting.empty() && state_->running == 0;
}

void WorkerPool::finish() {
  state_->finish();
}

void WorkerPool::close() {
  state_->close();
}

void WorkerPool::stop() {
  state_->close();
  state_->finish();
}

void WorkerPool::abandon() {
  state_->abandon();
}

}  // namespace velmora_mcp
