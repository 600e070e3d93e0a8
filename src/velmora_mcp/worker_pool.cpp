#include "velmora_mcp/worker_pool.hpp"

#include <list>
#include <optional>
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

  // Queues `entry` unless `max_waiting` tasks wait already; how many may
  // start now.
  unsigned add(const std::shared_ptr<Entry>& entry) {
    if (waiting.size() >= max_waiting) return 0;
    entry->at = waiting.insert(waiting.end(), entry);
    entry->queued = true;
    return 1;
  }
  // `entry`'s task, out of the queue, while it still waits.
  std::optional<std::function<void()>> withdraw(Entry& entry) {
    if (!entry.queued) return std::nullopt;
    waiting.erase(entry.at);
    entry.queued = false;
    return std::move(entry.task);
  }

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
  bool empty() const { return waiting.empty(); }
};

WorkerPool::WorkerPool(unsigned threads, std::size_t max_waiting)
    : threads_(std::make_shared<PoolThreads<Queue>>(threads, std::nullopt, max_waiting)) {}

WorkerPool::~WorkerPool() {
  stop();
}

std::shared_ptr<WorkerPool::Entry> WorkerPool::submit(std::function<void()> task) {
  auto entry = std::make_shared<Entry>(std::move(task));
  bool queued = false;
  threads_->add([&](Queue& queue) {
    const unsigned may_start = queue.add(entry);
    queued = may_start > 0;
    return may_start;
  });
  // Refused: the task goes with `entry`, after the pool's lock.
  return queued ? entry : nullptr;
}

bool WorkerPool::withdraw(const std::shared_ptr<Entry>& entry) {
  // What the task holds goes here, outside the pool's lock: it may take
  // locks of its own.
  return threads_->change([&](Queue& queue) { return queue.withdraw(*entry); }).has_value();
}

std::size_t WorkerPool::waiting() const {
  return threads_->read([](const Queue& queue) { return queue.waiting.size(); });
}

bool WorkerPool::idle() const {
  return threads_->idle();
}

void WorkerPool::finish() {
  threads_->finish();
}

void WorkerPool::close() {
  threads_->close();
}

void WorkerPool::stop() {
  threads_->close();
  threads_->finish();
}

void WorkerPool::abandon() {
  threads_->abandon();
}

}  // namespace velmora_mcp
