#pragma once
// What a connection of the HTTP service is while it lives: its stream, its
// buffer and the marks its request loop, its dispatch and its answers share.
// Apart from the loop (connection.hpp), so that what the loop calls can see
// the connection without seeing the loop.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "velmora_mcp/web/server/connection_table.hpp"

namespace velmora_mcp::web {

struct Handoff;

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
  boost::beast::tcp_stream stream;
  // What its client has sent that no request has taken yet. On its strand
  // only.
  boost::beast::flat_buffer buffer;
  // Since when it waits for a request head (steady ticks), 0 while it serves
  // one. Written on its strand, read at shutdown.
  std::atomic<std::int64_t> idle_since{0};
  // Its place in the service's table of connections.
  TablePlace place;
  // Its answer was a refusal after which the connection closes: what the
  // client still sends is read for a moment first. On its strand only.
  bool refused = false;
  // The work its request waits for (a call on its event stream, or a
  // sign-in waiting for its turn), if any; on its strand only.
  Handoff* call = nullptr;
  // Its request's body is being read: the body's share may end it to make
  // room. On its strand only.
  bool reading_body = false;
};

}  // namespace velmora_mcp::web
