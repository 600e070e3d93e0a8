#pragma once
// The hand-off of work from a connection's coroutine to a pool of threads:
// the I/O threads never block. The coroutine sleeps on a timer of its
// strand, which the pool's thread wakes when the work is done; meanwhile it
// may send keep-alives, notice that its client went away, or learn that
// shutdown ends the calls still running.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/log.hpp"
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
  // (client_gone). Watched on the connection's strand.
  boost::asio::ip::tcp::socket* peer = nullptr;
  // Set by shutdown at the end of its grace (shutting_down).
  const std::atomic<bool>* ending = nullptr;
  // Set when the connection cap chooses the connection to make room
  // (client_gone).
  const std::atomic<bool>* evicted = nullptr;
};

using Tick = std::function<boost::asio::awaitable<bool>()>;

// `work` as a task for a pool, run inside the request's spans, and the
// handoff that tells its end.
std::pair<std::shared_ptr<Handoff>, std::function<void()>> hand_off(const boost::asio::any_io_executor& ex,
                                                                    const velmora::log::SpanStack& spans,
                                                                    std::function<void()> work);

// Waits until the work is done and rethrows its failure. Meanwhile `tick`
// (when given) runs every `interval`; when it returns false the wait ends
// early (client_gone), as it does when one of `ends` comes.
boost::asio::awaitable<Waited> await_done(Handoff& handoff, std::chrono::milliseconds interval,
                                          const Tick* tick, WaitEnds ends);

// The result of `work`, computed on `pool`.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(WorkerPool& pool,
                                                         const velmora::log::SpanStack& spans, F work) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<std::optional<R>>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto [handoff, task] =
      hand_off(ex, spans, [result, work = std::move(work)]() mutable { result->emplace(work()); });
  pool.submit(std::move(task));
  const WaitEnds none;
  co_await await_done(*handoff, std::chrono::hours(24), nullptr, none);
  co_return std::move(**result);
}

// A pool whose queue is bounded: a request past the bound is refused at
// once rather than left waiting behind the others.
class QueuedPool {
 public:
  QueuedPool(unsigned threads, std::size_t max_waiting) : pool_(threads), max_waiting_(max_waiting) {}

  // Takes a place in the queue; false when it is full.
  bool enter() {
    std::size_t now = waiting_.load();
    do {
      if (now >= max_waiting_) return false;
    } while (!waiting_.compare_exchange_weak(now, now + 1));
    return true;
  }
  // A place is left: its work got its turn, or was dropped.
  void leave() { --waiting_; }
  WorkerPool& pool() { return pool_; }

 private:
  WorkerPool pool_;
  const std::size_t max_waiting_;
  std::atomic<std::size_t> waiting_{0};
};

// The result of `work`, computed on `queued`'s pool once it gets a thread
// and `take_turn` allows it; the caller has entered the queue. Nothing when
// it is dropped before it runs: its client went away or one of `ends` came
// while it waited, or `take_turn` refused it.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> offload_in_turn(
    QueuedPool& queued, const velmora::log::SpanStack& spans, F work, std::function<bool()> take_turn,
    WaitEnds ends, Handoff*& waiting_on) {
  using R = std::invoke_result_t<F&>;
  enum Phase : int { waiting, running, dropped };
  auto phase = std::make_shared<std::atomic<int>>(waiting);
  auto result = std::make_shared<std::optional<R>>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto [handoff, task] =
      hand_off(ex, spans,
               [&queued, phase, result, work = std::move(work), take_turn = std::move(take_turn)]() mutable {
                 int expected = waiting;
                 if (!phase->compare_exchange_strong(expected, running)) return;
                 queued.leave();
                 if (take_turn()) result->emplace(work());
               });
  queued.pool().submit(std::move(task));
  waiting_on = handoff.get();
  for (;;) {
    const Waited waited = co_await await_done(*handoff, std::chrono::hours(24), nullptr, ends);
    if (waited == Waited::done) break;
    int expected = waiting;
    if (phase->compare_exchange_strong(expected, dropped)) {
      queued.leave();
      waiting_on = nullptr;
      co_return std::nullopt;
    }
    // It runs already, over the request it was given: its end is awaited.
    ends = WaitEnds{};
  }
  waiting_on = nullptr;
  co_return std::move(*result);
}

}  // namespace velmora_mcp::web
