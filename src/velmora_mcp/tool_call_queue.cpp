#include "velmora_mcp/tool_call_queue.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "velmora_mcp/worker_pool.hpp"

namespace velmora_mcp {

struct ToolCallQueue::State {
  State(unsigned threads, unsigned cap) : per_user(cap == 0 ? 1 : cap), pool(threads) {}

  struct UserCalls {
    unsigned running = 0;
    std::deque<Call> waiting;
  };

  const unsigned per_user;
  mutable std::mutex mutex;
  std::map<User, UserCalls> users;  // only users with calls running or waiting
  WorkerPool pool;                  // last: its threads end before the rest goes
};

namespace {

// Runs `call` on the pool; when it ends, the user's next waiting call starts.
void start(const std::shared_ptr<ToolCallQueue::State>& state, const ToolCallQueue::User& user,
           ToolCallQueue::Call call) {
  state->pool.submit([weak = std::weak_ptr(state), user, call = std::move(call)]() mutable {
    call.run();
    call = {};  // what the call holds goes before the next one starts
    auto state = weak.lock();
    if (!state) return;
    std::optional<ToolCallQueue::Call> next;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->users.find(user);
      if (it == state->users.end()) return;
      auto& calls = it->second;
      if (calls.waiting.empty()) {
        if (--calls.running == 0) state->users.erase(it);
      } else {
        next = std::move(calls.waiting.front());
        calls.waiting.pop_front();
      }
    }
    if (next) start(state, user, std::move(*next));
  });
}

}  // namespace

ToolCallQueue::ToolCallQueue(unsigned threads, unsigned per_user)
    : state_(std::make_shared<State>(threads, per_user)) {}

ToolCallQueue::~ToolCallQueue() {
  finish();
}

void ToolCallQueue::submit(const User& user, Call call) {
  {
    std::lock_guard lock(state_->mutex);
    auto& calls = state_->users[user];
    if (calls.running >= state_->per_user) {
      calls.waiting.push_back(std::move(call));
      return;
    }
    ++calls.running;
  }
  start(state_, user, std::move(call));
}

void ToolCallQueue::drop_cancelled(const User& user) {
  std::vector<Call> dropped;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->users.find(user);
    if (it == state_->users.end()) return;
    auto& waiting = it->second.waiting;
    for (auto call = waiting.begin(); call != waiting.end();) {
      if (call->cancelled && call->cancelled()) {
        dropped.push_back(std::move(*call));
        call = waiting.erase(call);
      } else {
        ++call;
      }
    }
  }
  for (auto& call : dropped) call.run();
}

bool ToolCallQueue::idle() const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->users.empty()) return false;
  }
  return state_->pool.idle();
}

void ToolCallQueue::finish() {
  state_->pool.finish();
}

void ToolCallQueue::abandon() {
  {
    std::lock_guard lock(state_->mutex);
    state_->users.clear();
  }
  state_->pool.abandon();
}

}  // namespace velmora_mcp
