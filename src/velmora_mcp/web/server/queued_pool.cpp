/*
 * Runs queued tasks on the pool's own threads, refusing a task once the queue holds max_waiting.
 * Each Entry is shared by the queue and the caller, so withdraw can erase it directly while it
 * waits. The threads and the pool share one State through a shared_ptr, and its mutex guards the
 * queue and every entry's fields.
 */
#include "velmora_mcp/web/server/queued_pool.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora_mcp::web {

// `at` is valid only while `queued` is true; a thread, withdraw or stop clears `queued` as it
// takes the entry out.
class QueuedPool::Entry {
 public:
  explicit Entry(std::function<void()> task) : task(std::move(task)) {}
  std::function<void()> task;
  // Guarded by the pool's mutex.
  std::list<std::shared_ptr<Entry>>::iterator at;
  bool queued = false;
};

struct QueuedPool::State {
  explicit State(std::size_t max_waiting) : max_waiting(max_waiting) {}
  const std::size_t max_waiting;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::list<std::shared_ptr<Entry>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
};

namespace {

void work(const std::shared_ptr<QueuedPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    // Stopping is checked first, so no thread starts another task once stop has been called.
    state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->stopping) return;
    auto entry = std::move(state->queue.front());
    state->queue.pop_front();
    // Cleared under the lock, so a withdraw from now on returns false instead of erasing an entry
    // that is no longer in the list.
    entry->queued = false;
    auto task = std::move(entry->task);
    lock.unlock();
    entry.reset();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace

QueuedPool::QueuedPool(unsigned threads, std::size_t max_waiting)
    : state_(std::make_shared<State>(max_waiting)) {
  // With no threads, tasks would be queued and never run.
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) state_->threads.emplace_back([state = state_] { work(state); });
}

QueuedPool::~QueuedPool() {
  stop();
}

std::shared_ptr<QueuedPool::Entry> QueuedPool::submit(std::function<void()> task) {
  auto entry = std::make_shared<Entry>(std::move(task));
  {
    std::lock_guard lock(state_->mutex);
    // A max_waiting of zero refuses every task.
    if (state_->stopping || state_->queue.size() >= state_->max_waiting) return nullptr;
    entry->at = state_->queue.insert(state_->queue.end(), entry);
    entry->queued = true;
  }
  state_->wake.notify_one();
  return entry;
}

bool QueuedPool::withdraw(const std::shared_ptr<Entry>& entry) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(state_->mutex);
    // Also false on a second withdraw, or after stop has dropped the entry.
    if (!entry->queued) return false;
    state_->queue.erase(entry->at);
    entry->queued = false;
    dropped = std::move(entry->task);
  }
  // Outside the lock: what the task holds may take locks of its own.
  dropped = nullptr;
  return true;
}

std::size_t QueuedPool::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

void QueuedPool::stop() {
  std::list<std::shared_ptr<Entry>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // The queue is swapped out under the lock, and its tasks are destroyed outside it, as withdraw
    // does.
    dropped.swap(state_->queue);
    for (auto& entry : dropped) entry->queued = false;
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  for (auto& entry : dropped) entry->task = nullptr;
  for (auto& t : threads) t.join();
}

}  // namespace velmora_mcp::web
