#include "velmora_mcp/web/server/handoff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "velmora_mcp/web/limits.hpp"

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long a watch whose buffer is full waits between two looks at its
// peer: a client that pipelined more than a head while its request waits is
// looked at once a second rather than on every byte it sends.
constexpr auto kFullWatchInterval = std::chrono::seconds(1);

// Whether the client closed its connection while work was waited for; on
// the connection's strand only. `wake` is the waiting coroutine's timer,
// null once the wait has ended.
struct PeerWatch {
  tcp::socket* socket = nullptr;
  beast::flat_buffer* arrived = nullptr;
  asio::steady_timer* wake = nullptr;
  bool closed = false;
  // The buffer holds a head's size: what else comes stays in the socket,
  // and the peer is looked at on a timer instead.
  bool full = false;
};

enum class Peer { waiting, closed, full };

// Whether the peer has hung up (a FIN, or a reset), even with bytes unread.
bool hung_up(int fd) {
#ifdef POLLRDHUP
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  char byte = 0;
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

// Takes in what has arrived, up to the head limit. A readiness with nothing
// to read (a spurious wake-up) leaves it waiting.
Peer take_in(PeerWatch& peer) {
  const int fd = peer.socket->native_handle();
  if (hung_up(fd)) return Peer::closed;
  for (;;) {
    if (peer.arrived == nullptr || peer.arrived->size() >= kHeadLimit) return Peer::full;
    auto space = peer.arrived->prepare(kHeadLimit - peer.arrived->size());
    const auto n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      peer.arrived->commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Peer::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Peer::waiting;
    return Peer::closed;
  }
}

// Watches the peer until the wait ends: every readiness is looked at and
// the watch armed again, so neither a pipelined byte nor a wake-up with
// nothing to read hides the client's leaving.
void watch(const std::shared_ptr<PeerWatch>& peer) {
  peer->socket->async_wait(tcp::socket::wait_read, [peer](const boost::system::error_code& ec) {
    if (peer->wake == nullptr) return;
    if (ec) {
      // The connection's operations were cancelled (the cap chose it) or
      // its socket failed while the wait goes on: left unwatched, the wait
      // would outlive its connection's end, so it ends now.
      peer->closed = true;
      peer->wake->cancel();
      return;
    }
    switch (take_in(*peer)) {
      case Peer::waiting:
        watch(peer);
        return;
      case Peer::closed:
        peer->closed = true;
        break;
      case Peer::full:
        peer->full = true;
        break;
    }
    peer->wake->cancel();
  });
}

std::shared_ptr<PeerWatch> watch_peer(tcp::socket& socket, beast::flat_buffer* arrived, Handoff& handoff) {
  auto peer = std::make_shared<PeerWatch>();
  peer->socket = &socket;
  peer->arrived = arrived;
  peer->wake = &handoff.wake;
  watch(peer);
  return peer;
}

}  // namespace

std::pair<std::shared_ptr<Handoff>, std::function<void()>> hand_off(const asio::any_io_executor& ex,
                                                                    const velmora::log::SpanStack& spans,
                                                                    AccountRef account,
                                                                    std::function<void()> work) {
  auto handoff = std::make_shared<Handoff>(ex);
  auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  std::function<void()> task = [handoff, tracked, spans, account = std::move(account),
                                work = std::move(work)] {
    std::exception_ptr error;
    {
      const velmora::memory::WorkingFor working(account.get());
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
  if (ends.peer != nullptr) peer = watch_peer(*ends.peer, ends.arrived, handoff);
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
    if (peer && peer->full && !peer->closed) peer->closed = hung_up(peer->socket->native_handle());
    return (peer && peer->closed) || (ends.evicted != nullptr && ends.evicted->load());
  };
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + interval;
  while (!handoff.done) {
    if (ending()) co_return Waited::shutting_down;
    if (gone()) co_return Waited::client_gone;
    auto until = next_tick;
    if (peer && peer->full) until = std::min<Clock::time_point>(until, Clock::now() + kFullWatchInterval);
    handoff.wake.expires_at(until);
    co_await handoff.wake.async_wait(use_tuple);
    if (handoff.done) break;
    if (ending()) co_return Waited::shutting_down;
    if (gone()) co_return Waited::client_gone;
    if (Clock::now() >= next_tick) {
      next_tick = Clock::now() + interval;
      if (tick != nullptr && !co_await (*tick)()) co_return Waited::client_gone;
    }
  }
  if (handoff.error) std::rethrow_exception(handoff.error);
  co_return Waited::done;
}

}  // namespace velmora_mcp::web
