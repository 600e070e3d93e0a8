#include "velmora_mcp/tool_call_queue.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora_mcp {

struct ToolCallQueue::State {
  explicit State(const Limits& l)
      : limits{l.max_threads == 0 ? 1 : l.max_threads, l.per_user == 0 ? 1 : l.per_user, l.waiting_per_user,
               l.idle_thread_lifetime} {}

  struct Waiting {
    std::uint64_t serial;  // arrival order, across users
    Call call;
  };
  struct UserCalls {
    unsigned running = 0;
    std::deque<Waiting> waiting;
  };

  const Limits limits;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<User, UserCalls> users;  // only users with calls running or waiting
  std::uint64_t next_serial = 0;
  std::list<std::thread> threads;  // alive
  std::list<std::thread> ended;    // ended for idleness, not joined yet
  unsigned sleeping = 0;           // threads waiting for work
  unsigned wakeups = 0;            // of those, how many were told to wake
  bool stopping = false;

  // The next call to run: the first waiting call of the user with the fewest
  // calls running, among the users below their cap (ties: the call that came
  // first). Counts it as running.
  std::optional<std::pair<User, Call>> take() {
    auto best = users.end();
    for (auto it = users.begin(); it != users.end(); ++it) {
      const auto& calls = it->second;
      if (calls.waiting.empty() || calls.running >= limits.per_user) continue;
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
    return std::pair{best->first, std::move(call)};
  }

  void done(const User& user) {
    auto it = users.find(user);
    if (it == users.end()) return;
    if (--it->second.running == 0 && it->second.waiting.empty()) users.erase(it);
  }

  // A call can start now: an idle thread wakes for it, or a new thread
  // starts while there are fewer than the bound.
  void want_thread(const std::shared_ptr<State>& self) {
    if (sleeping > wakeups) {
      ++wakeups;
      wake.notify_one();
      return;
    }
    if (threads.size() >= limits.max_threads) return;
    auto slot = threads.emplace(threads.end());
    try {
      *slot = std::thread([self, slot] { self->work(slot); });
    } catch (const std::system_error&) {
      // Out of threads: the call waits for one of those running (or, with
      // none, for the next submit to try again).
      threads.erase(slot);
    }
  }

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (auto next = take()) {
        lock.unlock();
        next->second.run();
        next->second = {};  // what the call holds goes before the next one starts
        lock.lock();
        done(next->first);
        continue;
      }
      if (stopping) return;
      ++sleeping;
      const bool woken =
          wake.wait_for(lock, limits.idle_thread_lifetime, [&] { return wakeups > 0 || stopping; });
      --sleeping;
      if (wakeups > 0) --wakeups;
      if (!woken) {
        // Idle for long: the thread ends; the next submit or `stop` joins it.
        ended.splice(ended.end(), threads, self);
        return;
      }
    }
  }

  std::list<std::thread> take_ended() {
    std::list<std::thread> out;
    out.swap(ended);
    return out;
  }
};

namespace {

bool is_cancelled(const ToolCallQueue::Call& call) {
  return call.cancelled && call.cancelled();
}

void join_all(std::list<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

ToolCallQueue::ToolCallQueue(Limits limits) : state_(std::make_shared<State>(limits)) {}

ToolCallQueue::~ToolCallQueue() {
  finish();
}

ToolCallQueue::Submitted ToolCallQueue::submit(const User& user, Call call) {
  std::list<std::thread> ended;
  Submitted submitted = Submitted::accepted;
  {
    std::lock_guard lock(state_->mutex);
    ended = state_->take_ended();
    if (state_->stopping) {
      submitted = Submitted::refused;
    } else if (is_cancelled(call)) {
      // A cancel that came between the request's arrival and this hand-off.
      submitted = Submitted::dropped;
    } else {
      auto& calls = state_->users[user];
      if (calls.waiting.size() >= state_->limits.waiting_per_user) {
        if (calls.running == 0 && calls.waiting.empty()) state_->users.erase(user);
        submitted = Submitted::refused;
      } else {
        calls.waiting.push_back({state_->next_serial++, std::move(call)});
        if (calls.running < state_->limits.per_user) state_->want_thread(state_);
      }
    }
  }
  join_all(ended);
  if (submitted == Submitted::dropped) call.run();
  return submitted;
}

void ToolCallQueue::drop_cancelled(const User& user) {
  std::vector<Call> dropped;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->users.find(user);
    if (it == state_->users.end()) return;
    auto& waiting = it->second.waiting;
    for (auto call = waiting.begin(); call != waiting.end();) {
      if (is_cancelled(call->call)) {
        dropped.push_back(std::move(call->call));
        call = waiting.erase(call);
      } else {
        ++call;
      }
    }
    if (it->second.running == 0 && waiting.empty()) state_->users.erase(it);
  }
  for (auto& call : dropped) call.run();
}

bool ToolCallQueue::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->users.empty();
}

unsigned ToolCallQueue::threads() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<unsigned>(state_->threads.size());
}

void ToolCallQueue::finish() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(state_->threads);
    threads.splice(threads.end(), state_->ended);
  }
  state_->wake.notify_all();
  join_all(threads);
}

void ToolCallQueue::close() {
  std::vector<Call> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (auto it = state_->users.begin(); it != state_->users.end();) {
      for (auto& waiting : it->second.waiting) dropped.push_back(std::move(waiting.call));
      it->second.waiting.clear();
      it = it->second.running == 0 ? state_->users.erase(it) : std::next(it);
    }
  }
  state_->wake.notify_all();
  dropped.clear();  // outside the lock: what they hold may take locks of its own
}

void ToolCallQueue::stop() {
  close();
  finish();
}

}  // namespace velmora_mcp
