#include "velmora_mcp/web/server/handoff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Whether the client closed its connection while work was waited for; on
// the connection's strand only. `wake` is the waiting coroutine's timer,
// null once the wait has ended.
struct PeerWatch {
  asio::steady_timer* wake = nullptr;
  bool closed = false;
};

std::shared_ptr<PeerWatch> watch_peer(tcp::socket& socket, Handoff& handoff) {
  auto peer = std::make_shared<PeerWatch>();
  peer->wake = &handoff.wake;
  // Runs on the connection's strand, like the wait itself.
  socket.async_wait(tcp::socket::wait_read,
                    [peer, fd = socket.native_handle()](const boost::system::error_code& ec) {
                      if (ec || peer->wake == nullptr) return;
                      // Readable while work is waited for: the client closed (or
                      // reset) the connection, or sent more (a pipelined request,
                      // left for later).
                      char byte = 0;
                      const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        peer->closed = true;
                        peer->wake->cancel();
                      }
                    });
  return peer;
}

}  // namespace

std::pair<std::shared_ptr<Handoff>, std::function<void()>> hand_off(const asio::any_io_executor& ex,
                                                                    const velmora::log::SpanStack& spans,
                                                                    std::function<void()> work) {
  auto handoff = std::make_shared<Handoff>(ex);
  auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  std::function<void()> task = [handoff, tracked, spans, work = std::move(work)] {
    std::exception_ptr error;
    {
      velmora::log::SpanScope scope(spans);
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
    }
    asio::post(tracked, [handoff, error] {
      handoff->error = error;
      handoff->done = true;
      handoff->wake.cancel();
    });
  };
  return {std::move(handoff), std::move(task)};
}

asio::awaitable<Waited> await_done(Handoff& handoff, std::chrono::milliseconds interval, const Tick* tick,
                                   WaitEnds ends) {
  std::shared_ptr<PeerWatch> peer;
  if (ends.peer != nullptr) peer = watch_peer(*ends.peer, handoff);
  // The watch ends with the wait, however it ends.
  struct EndWatch {
    std::shared_ptr<PeerWatch>& peer;
    tcp::socket* socket;
    ~EndWatch() {
      if (!peer) return;
      peer->wake = nullptr;
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
  } end_watch{peer, ends.peer};
  auto ending = [&ends] { return ends.ending != nullptr && ends.ending->load(); };
  auto gone = [&ends, &peer] {
    return (peer && peer->closed) || (ends.evicted != nullptr && ends.evicted->load());
  };
  while (!handoff.done) {
    if (ending()) co_return Waited::shutting_down;
    if (gone()) co_return Waited::client_gone;
    handoff.wake.expires_after(interval);
    auto [ec] = co_await handoff.wake.async_wait(use_tuple);
    if (handoff.done) break;
    if (ending()) co_return Waited::shutting_down;
    if (gone()) co_return Waited::client_gone;
    if (!ec && tick != nullptr && !co_await (*tick)()) co_return Waited::client_gone;
  }
  if (handoff.error) std::rethrow_exception(handoff.error);
  co_return Waited::done;
}

}  // namespace velmora_mcp::web
