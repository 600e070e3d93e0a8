#include "velmora_mcp/tool_call_queue.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <vector>

#include "common/memory_account.hpp"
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
    // Checks of cancels in progress, and the waiting calls they hold out of
    // the queue meanwhile: the user's turn waits for them, so that the
    // user's calls still start in the order they came.
    unsigned checks = 0;
    std::size_t out = 0;
    bool empty() const { return running == 0 && waiting.empty() && checks == 0; }
    // How many of the user's waiting calls may start now.
    unsigned may_start(unsigned per_user) const {
      if (checks > 0 || running >= per_user) return 0;
      return static_cast<unsigned>(std::min<std::size_t>(per_user - running, waiting.size()));
    }
  };

  const unsigned per_user;
  const unsigned waiting_per_user;
  std::map<User, UserCalls> users;  // only users with calls running, waiting or out
  std::uint64_t next_serial = 0;

  using Taken = std::pair<User, Call>;

  // Queues `call` unless its user's queue is full (`refused`); how many
  // calls may start now.
  unsigned add(const User& user, Call& call, bool& refused) {
    auto& calls = users[user];
    if (calls.waiting.size() + calls.out >= waiting_per_user) {
      if (calls.empty()) users.erase(user);
      refused = true;
      return 0;
    }
    calls.waiting.push_back({next_serial++, std::move(call)});
    return calls.may_start(per_user) > 0 ? 1 : 0;
  }

  // The user's waiting calls, out of the queue for a check of their cancels.
  std::deque<Waiting> check_out(const User& user) {
    std::deque<Waiting> out;
    auto it = users.find(user);
    if (it == users.end() || it->second.waiting.empty()) return out;
    out.swap(it->second.waiting);
    ++it->second.checks;
    it->second.out += out.size();
    return out;
  }
  // The end of a check that took `taken` calls out: those still wanted
  // (`kept`, in their order) take their places back, before the user's calls
  // that came meanwhile. How many calls may start now.
  unsigned check_in(const User& user, std::size_t taken, std::deque<Waiting>& kept) {
    auto& calls = end_check(user, taken);
    const auto back = static_cast<std::ptrdiff_t>(kept.size());
    calls.waiting.insert(calls.waiting.begin(), std::make_move_iterator(kept.begin()),
                         std::make_move_iterator(kept.end()));
    // A check that ended before another puts its calls back first.
    std::inplace_merge(calls.waiting.begin(), calls.waiting.begin() + back, calls.waiting.end(),
                       [](const Waiting& a, const Waiting& b) { return a.serial < b.serial; });
    const unsigned may_start = calls.may_start(per_user);
    forget_if_empty(user);
    return may_start;
  }
  UserCalls& end_check(const User& user, std::size_t taken) {
    auto& calls = users[user];
    --calls.checks;
    calls.out -= taken;
    return calls;
  }
  void forget_if_empty(const User& user) {
    if (auto it = users.find(user); it != users.end() && it->second.empty()) users.erase(it);
  }

  // The next call to run: the first waiting call of the user with the fewest
  // calls running, among the users below their cap (ties: the call that came
  // first). Counts it as running.
  std::optional<Taken> take() {
    auto best = users.end();
    for (auto it = users.begin(); it != users.end(); ++it) {
      const auto& calls = it->second;
      if (calls.may_start(per_user) == 0) continue;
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
    --it->second.running;
    if (it->second.empty()) users.erase(it);
  }

  std::vector<Call> drop_all() {
    std::vector<Call> dropped;
    for (auto it = users.begin(); it != users.end();) {
      for (auto& waiting : it->second.waiting) dropped.push_back(std::move(waiting.call));
      it->second.waiting.clear();
      it = it->second.empty() ? users.erase(it) : std::next(it);
    }
    return dropped;
  }

  bool empty() const { return users.empty(); }
};

namespace {

bool is_cancelled(const ToolCallQueue::Call& call) {
  return call.cancelled && call.cancelled();
}

}  // namespace

ToolCallQueue::ToolCallQueue(Limits limits)
    : threads_(std::make_shared<PoolThreads<Queue>>(limits.max_threads, limits.idle_thread_lifetime,
                                                    limits.per_user, limits.waiting_per_user)) {}

ToolCallQueue::~ToolCallQueue() {
  finish();
}

ToolCallQueue::Submitted ToolCallQueue::submit(const User& user, Call call) {
  // Whether it is cancelled is the session's to say, under locks of its
  // own: asked before the queue's lock is taken.
  if (is_cancelled(call)) {
    // A cancel that came between the request's arrival and this hand-off.
    if (threads_->stopped()) return Submitted::refused;
    call.run();
    return Submitted::dropped;
  }
  bool refused = false;
  if (!threads_->add([&](Queue& queue) { return queue.add(user, call, refused); })) {
    return Submitted::refused;
  }
  // A refused call goes here, after the lock.
  return refused ? Submitted::refused : Submitted::accepted;
}

void ToolCallQueue::drop_cancelled(const User& user) {
  // The user's waiting calls leave the queue while their cancels are asked
  // (the session answers under locks of its own); the dropped ones run, and
  // what they hold goes, after the queue's lock. Between the check-out and
  // the check-in nothing may fail, or the user's calls would never start
  // again.
  const velmora::memory::NoRefusal unfailing;
  auto taken = threads_->change([&](Queue& queue) { return queue.check_out(user); });
  if (taken.empty()) return;
  const std::size_t count = taken.size();
  std::vector<Call> dropped;
  std::deque<Queue::Waiting> kept;
  for (auto& waiting : taken) {
    if (is_cancelled(waiting.call)) {
      dropped.push_back(std::move(waiting.call));
    } else {
      kept.push_back(std::move(waiting));
    }
  }
  taken.clear();
  const bool back = threads_->add([&](Queue& queue) { return queue.check_in(user, count, kept); });
  if (!back) {
    // The queue has stopped taking calls meanwhile: those still wanted are
    // dropped with the others (they never run).
    threads_->change([&](Queue& queue) {
      queue.end_check(user, count);
      queue.forget_if_empty(user);
    });
    kept.clear();
  }
  for (auto& call : dropped) call.run();
}

bool ToolCallQueue::idle() const {
  return threads_->idle();
}

unsigned ToolCallQueue::threads() const {
  return threads_->threads();
}

void ToolCallQueue::finish() {
  threads_->finish();
}

void ToolCallQueue::close() {
  threads_->close();
}

void ToolCallQueue::stop() {
  close();
  finish();
}

}  // namespace velmora_mcp
