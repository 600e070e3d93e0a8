// The waits of a connection's coroutine, on a real socket pair: the wait
// for handed-off work, and the read of a body after its `100 Continue`,
// each ended by the cap or by the body's share at an awkward moment.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "velmora_mcp/web/server/body_budget.hpp"
#include "velmora_mcp/web/server/framing.hpp"
#include "velmora_mcp/web/server/handoff.hpp"

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs `io` until `done` holds, for `timeout` at most.
template <class Done>
void run_until(asio::io_context& io, Done done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
}

// Both ends of a loopback connection.
struct SocketPair {
  explicit SocketPair(asio::io_context& io) : client(io), served(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(served);
  }
  tcp::socket client;
  tcp::socket served;
};

// The cap chooses a stream while its keep-alive is being written, and the
// write completes before the cancel the choice posts has run: the cancel,
// which also ends the watch of the stream's client, still ends the wait.
TEST(WaitForWork, ACancelOfTheConnectionEndsTheWaitThoughTheWriteUnderWayCompletes) {
  asio::io_context io;
  SocketPair pair(io);
  // Work that never ends.
  auto handed = hand_off(io.get_executor(), velmora::log::SpanStack{}, nullptr, [] {});
  int ticks = 0;
  const Tick keep_alive = [&]() -> asio::awaitable<bool> {
    if (++ticks == 1) pair.served.cancel();
    co_return true;
  };
  std::optional<Waited> waited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        waited = co_await await_done(*handed.first, 10ms, &keep_alive, WaitEnds{&pair.served});
      },
      [](const std::exception_ptr& failed) {
        if (failed) std::rethrow_exception(failed);
      });
  // The work keeps the io_context running: it runs until the wait ends.
  run_until(io, [&] { return waited.has_value(); }, 2s);
  ASSERT_TRUE(waited.has_value()) << "the wait went on after " << ticks << " keep-alives";
  EXPECT_EQ(*waited, Waited::client_gone);
}

// The share ends a body while its `100 Continue` is being written, which
// cancels the write: the body is refused as busy (503), not as a failed
// connection (no answer at all).
TEST(BodyRead, ABodyEndedWhileItsContinueIsWrittenIsRefusedAsBusy) {
  asio::io_context io;
  SocketPair pair(io);
  boost::beast::tcp_stream stream(std::move(pair.served));
  boost::beast::flat_buffer buffer;
  Parser parser;
  boost::beast::error_code ec;
  const std::string_view head =
      "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n";
  parser.put(asio::buffer(head.data(), head.size()), ec);
  ASSERT_TRUE(parser.is_header_done()) << ec.message();
  BodyShare share(10);
  BodyHold hold(share, std::nullopt, [] {});
  // What the body holds already: a byte that came with its head.
  ASSERT_TRUE(hold.hold(1));
  const InterimWriter write_interim = [&share](std::string_view) -> asio::awaitable<bool> {
    // Another body takes the whole share meanwhile.
    BodyHold other(share);
    EXPECT_TRUE(other.hold(10));
    co_return false;
  };
  const std::function<void()> heard = [] {};
  std::optional<BodyRead> read;
  std::exception_ptr failed;
  asio::co_spawn(io,
                 read_body(stream, buffer, parser, 100, std::chrono::seconds(5), hold, heard, write_interim),
                 [&](const std::exception_ptr& e, BodyRead r) {
                   failed = e;
                   if (!e) read = r;
                 });
  run_until(io, [&] { return read.has_value() || failed; }, 2s);
  EXPECT_FALSE(failed) << "the body's read failed as a connection does";
  EXPECT_EQ(read, BodyRead::busy);
}

}  // namespace
}  // namespace velmora_mcp::web
