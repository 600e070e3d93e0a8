#include "velmora_mcp/tool_call_queue.hpp"

#include <deque>
#include <list>
#include <map>
#include <vector>

#include "velmora_mcp/pool_threads.hpp"

namespace velmora_mcp {

// The users' queues, and the order of their turns.
struct ToolCallQueue::Queue {
  Queue(unsigned per_user, unsigned waiting_per_user)
      : per_user(per_user == 0 ? 1 : per_user), waiting_per_user(waiting_per_user) {}

  struct Waiting {
    std::uint64_t serial;  // arrival order, across users
    Call call;
  };
  struct UserCalls {
    unsigned running = 0;
    std::deque<Waiting> waiting;
  };

  const unsigned per_user;
  const unsigned waiting_per_user;
  std::map<User, UserCalls> users;  // only users with calls running or waiting
  std::uint64_t next_serial = 0;

  using Taken = std::pair<User, Call>;

  // The next call to run: the first waiting call of the user with the fewest
  // calls running, among the users below their cap (ties: the call that came
  // first). Counts it as running.
  std::optional<Taken> take() {
    auto best = users.end();
    for (auto it = users.begin(); it != users.end(); ++it) {
      const auto& calls = it->second;
      if (calls.waiting.empty() || calls.running >= per_user) continue;
      if (best == users.end() || calls.running < best->second.running ||
          (calls.running == best->second.running &&
           calls.waiting.front().serial < best->second.waiting.front().serial)) {
        best = it;
      }
    }
    if (best == users.end()) return std::nullopt;
    auto& calls = best->second;
    Call call = std::move(calls.waiting.front().call);
    calls.waiting.pop_front();
    ++calls.running;
    return Taken{best->first, std::move(call)};
  }

  static void run(Taken& taken) {
    taken.second.run();
    taken.second = {};  // what the call holds goes before the next one starts
  }

  void done(const Taken& taken) {
    auto it = users.find(taken.first);
    if (it == users.end()) return;
    if (--it->second.running == 0 && it->second.waiting.empty()) users.erase(it);
  }

  std::vector<Call> drop_all() {
    std::vector<Call> dropped;
    for (auto it = users.begin(); it != users.end();) {
      for (auto& waiting : it->second.waiting) dropped.push_back(std::move(waiting.call));
      it->second.waiting.clear();
      it = it->second.running == 0 ? users.erase(it) : std::next(it);
    }
    return dropped;
  }
};

namespace {

bool is_cancelled(const ToolCallQueue::Call& call) {
  return call.cancelled && call.cancelled();
}

}  // namespace

ToolCallQueue::ToolCallQueue(Limits limits)
    : state_(std::make_shared<PoolThreads<Queue>>(limits.max_threads, limits.idle_thread_lifetime,
                                                  limits.per_user, limits.waiting_per_user)) {}

ToolCallQueue::~ToolCallQueue() {
  finish();
}

ToolCallQueue::Submitted ToolCallQueue::submit(const User& user, Call call) {
  std::list<std::thread> ended;
  Submitted submitted = Submitted::accepted;
  {
    std::lock_guard lock(state_->mutex);
    ended = state_->take_ended();
    auto& queue = state_->queue;
    if (state_->stopping) {
      submitted = Submitted::refused;
    } else if (is_cancelled(call)) {
      // A cancel that came between the request's arrival and this hand-off.
      submitted = Submitted::dropped;
    } else {
      auto& calls = queue.users[user];
      if (calls.waiting.size() >= queue.waiting_per_user) {
        if (calls.running == 0 && calls.waiting.empty()) queue.users.erase(user);
        submitted = Submitted::refused;
      } else {
        calls.waiting.push_back({queue.next_serial++, std::move(call)});
        if (calls.running < queue.per_user) state_->want_thread();
      }
    }
  }
  PoolThreads<Queue>::join(ended);
  if (submitted == Submitted::dropped) call.run();
  return submitted;
}

void ToolCallQueue::drop_cancelled(const User& user) {
  std::vector<Call> dropped;
  {
    std::lock_guard lock(state_->mutex);
    auto& users = state_->queue.users;
    auto it = users.find(user);
    if (it == users.end()) return;
    auto& waiting = it->second.waiting;
    for (auto call = waiting.begin(); call != waiting.end();) {
      if (is_cancelled(call->call)) {
        dropped.push_back(std::move(call->call));
        call = waiting.erase(call);
      } else {
        ++call;
      }
    }
    if (it->second.running == 0 && waiting.empty()) users.erase(it);
  }
  for (auto& call : dropped) call.run();
}

bool ToolCallQueue::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.users.empty();
}

unsigned ToolCallQueue::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads();
}

void ToolCallQueue::finish() {
  state_->finish();
}

void ToolCallQueue::close() {
  state_->close();
}

void ToolCallQueue::stop() {
  close();
  finish();
}

}  // namespace velmora_mcp
