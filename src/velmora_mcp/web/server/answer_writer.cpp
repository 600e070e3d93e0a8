#include "velmora_mcp/web/server/answer_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>

#include "velmora_mcp/web/server/connection_state.hpp"
#include "velmora_mcp/web/server/parts.hpp"

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Whether the client takes what the answer has waiting. A timer on the
// connection's strand marks the connection quiet once the client has taken
// nothing for `quiet_after`; the next piece taken marks it answering again.
// The socket's own expiry, set again at each piece, ends the answer after
// `stalled_after` without one.
class Progress {
 public:
  Progress(Connection& conn, ServerParts& parts) : conn_(conn), parts_(parts) {
    mark_ = std::make_shared<Mark>(conn.stream.get_executor());
    mark_->conn = &conn;
    mark_->table = &parts.connections;
    mark_->after = parts.writes.quiet_after;
    mark_->last = Clock::now();
    arm(mark_);
  }
  ~Progress() {
    // The mark's handler may already be queued: it must find it ended.
    mark_->active = false;
    mark_->timer.cancel();
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Before each piece: the client has that long to take some bytes.
  void expect() { conn_.stream.expires_after(parts_.writes.stalled_after); }
  // The client took bytes: the answer is being sent again.
  void took() {
    mark_->last = Clock::now();
    if (!mark_->quiet) return;
    mark_->quiet = false;
    parts_.connections.answering(conn_);
    arm(mark_);
  }

 private:
  struct Mark {
    explicit Mark(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Connection* conn = nullptr;
    ConnectionTable<Connection>* table = nullptr;
    std::chrono::milliseconds after{};
    Clock::time_point last;
    bool active = true;
    bool quiet = false;
  };

  // Waits until `after` has passed since the last piece taken; a piece
  // taken meanwhile moves the mark on.
  static void arm(const std::shared_ptr<Mark>& mark) {
    mark->timer.expires_at(mark->last + mark->after);
    mark->timer.async_wait([mark](const beast::error_code&) {
      if (!mark->active) return;
      if (Clock::now() < mark->last + mark->after) {
        arm(mark);
        return;
      }
      mark->quiet = true;
      mark->table->heard(*mark->conn);
    });
  }

  Connection& conn_;
  ServerParts& parts_;
  std::shared_ptr<Mark> mark_;
};

}  // namespace

asio::awaitable<bool> write_answer(Connection& conn, ServerParts& parts, HttpResponse& response) {
  http::serializer<false, http::string_body> serializer(response);
  Progress progress(conn, parts);
  while (!serializer.is_done()) {
    progress.expect();
    auto [ec, n] = co_await http::async_write_some(conn.stream, serializer, use_tuple);
    if (ec) co_return false;
    progress.took();
  }
  co_return true;
}

asio::awaitable<bool> write_answer(Connection& conn, ServerParts& parts, std::string_view bytes) {
  Progress progress(conn, parts);
  while (!bytes.empty()) {
    progress.expect();
    auto [ec, n] = co_await conn.stream.async_write_some(asio::buffer(bytes), use_tuple);
    if (ec) co_return false;
    bytes.remove_prefix(n);
    progress.took();
  }
  co_return true;
}

}  // namespace velmora_mcp::web
