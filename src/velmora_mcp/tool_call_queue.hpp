#pragma once
// Tool calls of the HTTP service: they wait on the tracker, so they run on
// threads of their own, and one user runs at most a few at once. A user's
// further calls wait in that user's own queue, first come first served, and
// at most `waiting_per_user` of them: one busy user never holds the threads
// the others need, nor the service's memory.
//
// The threads grow on demand up to `max_threads`, so a user with nothing
// running gets a thread at once however many others are at their cap; idle
// threads go after a while. When every thread is busy, the next one to free
// up takes a call of the user with the fewest calls running.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora_mcp {

template <class Queue>
class PoolThreads;

class ToolCallQueue {
 public:
  // Whose call: a user id, or nothing (a server without sign-in).
  using User = std::optional<std::int64_t>;

  struct Call {
    std::function<void()> run;
    // Whether the call is no longer wanted (its client cancelled it or went
    // away); such a call leaves the queue without a turn (see
    // `drop_cancelled`).
    std::function<bool()> cancelled;
  };

  struct Limits {
    unsigned max_threads = 1;
    unsigned per_user = 1;  // calls of one user running at once
    unsigned waiting_per_user = 64;
    // A thread idle this long ends.
    std::chrono::milliseconds idle_thread_lifetime = std::chrono::seconds(60);
  };

  explicit ToolCallQueue(Limits limits);
  ~ToolCallQueue();  // finishes every call
  ToolCallQueue(const ToolCallQueue&) = delete;
  ToolCallQueue& operator=(const ToolCallQueue&) = delete;

  enum class Submitted {
    // Running, or waiting for its user's turn.
    accepted,
    // Already cancelled: it ran here, at once (it does no work).
    dropped,
    // The user's queue is full (or the queue has stopped): the call was not
    // taken and never runs.
    refused,
  };
  // Runs the call on a thread when its user runs fewer than `per_user` calls,
  // else queues it for the user's turn.
  Submitted submit(const User& user, Call call);

  // Takes the user's waiting calls that are cancelled out of the queue and
  // runs them here, at once: a cancelled call does no work (the session
  // answers it with nothing), and nothing waits behind it. Whether a call is
  // cancelled is asked without the queue's lock (the session answers under
  // locks of its own); meanwhile the user's calls wait for their turn, and
  // those still wanted keep their places.
  void drop_cancelled(const User& user);

  // Whether no call is running or waiting.
  bool idle() const;
  // Threads alive now (running a call or idle).
  unsigned threads() const;
  // Finishes every call and joins the threads.
  void finish();
  // Drops the waiting calls (they never run) and refuses later ones; the
  // running calls go on.
  void close();
  // `close`, then lets the running calls end and joins the threads.
  void stop();

  struct Queue;

 private:
  std::shared_ptr<PoolThreads<Queue>> threads_;
};

}  // namespace velmora_mcp
