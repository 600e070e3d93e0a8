#pragma once
// The hand-off of work from a connection's coroutine to a pool of threads:
// the I/O threads never block. The coroutine sleeps on a timer of its
// strand, which the pool's thread wakes when the work is done; meanwhile it
// may send keep-alives, notice that its client went away, or learn that
// shutdown ends the calls still running. The work runs for the account of
// the request it serves: what it allocates counts against that account
// (common/memory_account.hpp), and the work fails when the account refuses.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/log.hpp"
#include "common/memory_account.hpp"
#include "velmora_mcp/worker_pool.hpp"

namespace velmora_mcp::web {

// Work handed to a pool. The coroutine that waits for it sleeps on `wake`,
// on its connection's strand, where the pool posts the end.
struct Handoff {
  explicit Handoff(const boost::asio::any_io_executor& ex) : wake(ex) {}
  boost::asio::steady_timer wake;
  std::exception_ptr error;
  bool done = false;
};

// How a wait for handed-off work ended.
enum class Waited { done, client_gone, shutting_down };

// What may end a wait before the work is done.
struct WaitEnds {
  // The connection of the request: its client closing it ends the wait
  // (client_gone), whatever it sent before. Watched on the connection's
  // strand until the wait ends.
  boost::asio::ip::tcp::socket* peer = nullptr;
  // Set by shutdown at the end of its grace (shutting_down).
  const std::atomic<bool>* ending = nullptr;
  // Set when the connection cap chooses the connection to make room
  // (client_gone).
  const std::atomic<bool>* evicted = nullptr;
  // The connection's read buffer: what its client sends while the request
  // waits (a pipelined request) is moved there, up to a head's size, so
  // that the watch sees the next thing to come, its leaving included.
  boost::beast::flat_buffer* arrived = nullptr;
};

using Tick = std::function<boost::asio::awaitable<bool>()>;

// The account a request's work counts against; null for none. The task
// keeps it until the work is done.
using AccountRef = std::shared_ptr<velmora::memory::Account>;

// `work` as a task for a pool, run inside the request's spans and working
// for `account`, and the handoff that tells its end.
std::pair<std::shared_ptr<Handoff>, std::function<void()>> hand_off(const boost::asio::any_io_executor& ex,
                                                                    const velmora::log::SpanStack& spans,
                                                                    AccountRef account,
                                                                    std::function<void()> work);

// Waits until the work is done and rethrows its failure. Meanwhile `tick`
// (when given) runs every `interval`; when it returns false the wait ends
// early (client_gone), as it does when one of `ends` comes.
boost::asio::awaitable<Waited> await_done(Handoff& handoff, std::chrono::milliseconds interval,
                                          const Tick* tick, WaitEnds ends);

// The result of `work`, computed on `pool` for `account`.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(WorkerPool& pool,
                                                         const velmora::log::SpanStack& spans,
                                                         AccountRef account, F work) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<std::optional<R>>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto [handoff, task] = hand_off(ex, spans, std::move(account),
                                  [result, work = std::move(work)]() mutable { result->emplace(work()); });
  pool.submit(std::move(task));
  const WaitEnds none;
  co_await await_done(*handoff, std::chrono::hours(24), nullptr, none);
  co_return std::move(**result);
}

// How work handed to a bounded pool ended.
enum class InTurn {
  done,     // it ran
  refused,  // the queue was full: it never entered
  dropped,  // it left the queue, or `take_turn` refused it, before it ran
};

// The end of work handed to a bounded pool, with its result once it ran.
template <class R>
struct Turn {
  InTurn how = InTurn::dropped;
  std::optional<R> result;  // with `done`
};

// `work` computed on `queued` for `account` once it gets a thread and
// `take_turn` allows it. While it waits in the queue its client going away, or one of `ends`,
// drops it: it leaves the queue at once, holding nothing. The wait is shown
// at `waiting_on` while it lasts, so that the cap can end it.
template <class F>
boost::asio::awaitable<Turn<std::invoke_result_t<F&>>> offload_in_turn(WorkerPool& queued,
                                                                       const velmora::log::SpanStack& spans,
                                                                       AccountRef account, F work,
                                                                       std::function<bool()> take_turn,
                                                                       WaitEnds ends, Handoff*& waiting_on) {
  using R = std::invoke_result_t<F&>;
  auto out = std::make_shared<std::optional<R>>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto [handoff, task] = hand_off(ex, spans, std::move(account),
                                  [out, work = std::move(work), take_turn = std::move(take_turn)]() mutable {
                                    if (take_turn()) out->emplace(work());
                                  });
  auto entry = queued.submit(std::move(task));
  if (!entry) co_return Turn<R>{InTurn::refused, std::nullopt};
  waiting_on = handoff.get();
  struct EndWait {
    Handoff*& waiting_on;
    ~EndWait() { waiting_on = nullptr; }
  } end_wait{waiting_on};
  for (;;) {
    const Waited waited = co_await await_done(*handoff, std::chrono::hours(24), nullptr, ends);
    if (waited == Waited::done) break;
    if (queued.withdraw(entry)) co_return Turn<R>{InTurn::dropped, std::nullopt};
    // A thread has it already, over the request it was given: its end is
    // awaited.
    ends = WaitEnds{};
  }
  if (!*out) co_return Turn<R>{InTurn::dropped, std::nullopt};
  co_return Turn<R>{InTurn::done, std::move(*out)};
}

}  // namespace velmora_mcp::web
