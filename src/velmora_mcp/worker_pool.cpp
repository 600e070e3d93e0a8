#include "velmora_mcp/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora_mcp {

struct WorkerPool::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  unsigned running = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

namespace {

void work(const std::shared_ptr<WorkerPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->queue.empty()) return;  // stopping and nothing left
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    lock.unlock();
    task();
    lock.lock();
    --state->running;
  }
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) : state_(std::make_shared<State>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    state_->threads.emplace_back([state = state_] { work(state); });
  }
}

WorkerPool::~WorkerPool() {
  finish();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

bool WorkerPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.empty() && state_->running == 0;
}

void WorkerPool::finish() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->queue);
  }
  dropped.clear();  // outside the lock: what the tasks hold may take locks of its own
  finish();
}

void WorkerPool::abandon() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  for (auto& t : threads) t.detach();
}

}  // namespace velmora_mcp
