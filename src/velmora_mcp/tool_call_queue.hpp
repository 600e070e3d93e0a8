#pragma once
// Tool calls of the HTTP service: they wait on the tracker, so they run on
// threads of their own, and one user runs at most a few at once. A user's
// further calls wait in that user's own queue, first come first served, so
// one busy user never holds the threads the others need.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora_mcp {

class ToolCallQueue {
 public:
  // Whose call: a user id, or nothing (a server without sign-in).
  using User = std::optional<std::int64_t>;

  struct Call {
    std::function<void()> run;
    // Whether the client cancelled the call; a cancelled call that still
    // waits leaves the queue (see `drop_cancelled`).
    std::function<bool()> cancelled;
  };

  ToolCallQueue(unsigned threads, unsigned per_user);
  ~ToolCallQueue();  // finishes every call
  ToolCallQueue(const ToolCallQueue&) = delete;
  ToolCallQueue& operator=(const ToolCallQueue&) = delete;

  // Runs the call now when its user runs fewer than `per_user` calls, else
  // once the user's earlier calls are done.
  void submit(const User& user, Call call);

  // Takes the user's waiting calls that are cancelled out of the queue and
  // runs them here, at once: a cancelled call does no work (the session
  // answers it with nothing), and nothing waits behind it.
  void drop_cancelled(const User& user);

  // Whether no call is running or waiting.
  bool idle() const;
  // Finishes every call and joins the threads.
  void finish();
  // Drops waiting calls and lets the threads go (for a process about to exit).
  void abandon();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora_mcp
