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

}  // namespace velmora_mcp::web
