#include "velmora_mcp/stdio.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/worker_pool.hpp"

namespace velmora_mcp {
namespace {

constexpr std::string_view log_target = "velmora_mcp";

// The line buffer's memory is given back after a line longer than this.
constexpr std::size_t kKeptLineCapacity = std::size_t{1} << 20U;

// Writes whole lines to a descriptor, one writer at a time. Once the reader
// of our output has gone away the rest is dropped.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void write(const server::Json& message) {
    std::string line = message.dump(-1, ' ', false, server::Json::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (broken_) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        broken_ = true;
        velmora::log::warn(log_target, "cannot write to the MCP client; dropping further output",
                           {{"error", std::string(std::strerror(errno))}});
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool broken_ = false;
};

struct Shared {
  Shared(std::shared_ptr<const server::VelmoraMcpServer> server, int out_fd, unsigned workers)
      : session(std::move(server)), writer(out_fd), pool(workers) {}
  server::Session session;
  LineWriter writer;
  WorkerPool pool;
  std::atomic<bool> input_done{false};
  std::mutex mutex;
  std::condition_variable changed;
};

void answer(Shared& shared, const server::Json& message) {
  static const server::RequestContext no_caller{};
  try {
    if (auto response = shared.session.handle(message, no_caller)) shared.writer.write(*response);
  } catch (const std::exception& e) {
    // The session answers every message itself; this only guards the
    // session's own faults so that one message cannot end the others.
    if (message.is_object() && message.contains("id") && message.contains("method")) {
      shared.writer.write(server::make_error_response(message["id"], error::internal_error(e)));
    }
  }
}

void handle_line(const std::shared_ptr<Shared>& shared, std::string_view line) {
  if (velmora::text::trim(line).empty()) return;
  auto message = server::parse_message(line);
  if (!message) {
    shared->writer.write(server::parse_error_response());
    return;
  }
  if (server::Session::is_lifecycle(*message)) {
    answer(*shared, *message);
    return;
  }
  // Here, in arrival order: a cancellation on a later line must find it.
  shared->session.request_received(*message);
  shared->pool.submit([shared, message = std::move(*message)] {
    answer(*shared, message);
    std::lock_guard lock(shared->mutex);
    shared->changed.notify_all();
  });
}

// The answer to a line over the limit; it has no id the client could match.
server::Json oversized_line_response(std::size_t max_line_bytes) {
  const std::string size = max_line_bytes % (std::size_t{1} << 20U) == 0
                               ? fmt::format("{} bytes ({} MiB)", max_line_bytes, max_line_bytes >> 20U)
                               : fmt::format("{} bytes", max_line_bytes);
  return server::make_error_response(
      nullptr,
      error::invalid_request(fmt::format("Invalid Request: a message line may be at most {} long", size)));
}

void read_input(const std::shared_ptr<Shared>& shared, int fd, std::size_t max_line_bytes) {
  std::string line;        // the line so far, without its line feed
  bool oversized = false;  // the line passed the limit: its bytes are dropped up to the next line feed
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the new bytes are searched, so a long line costs linear time.
    std::string_view rest(chunk, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.empty() && !oversized && piece.size() <= max_line_bytes) {
        handle_line(shared, piece);  // a whole line inside this read: no copy
        rest.remove_prefix(nl + 1);
        continue;
      }
      if (!oversized && line.size() + piece.size() > max_line_bytes) {
        oversized = true;
        std::string().swap(line);
        shared->writer.write(oversized_line_response(max_line_bytes));
      }
      if (!oversized) line.append(piece);
      if (nl == std::string_view::npos) break;
      if (!oversized) handle_line(shared, line);
      oversized = false;
      line.clear();
      if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
      rest.remove_prefix(nl + 1);
    }
  }
  // A last message without its line feed still counts.
  if (!oversized) handle_line(shared, line);
  shared->input_done = true;
  std::lock_guard lock(shared->mutex);
  shared->changed.notify_all();
}

unsigned default_workers() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 2u, 8u);
}

}  // namespace

const std::string_view no_client_attached_message =
    "no MCP client is attached to stdin: the stdio transport reached EOF before receiving the JSON-RPC "
    "`initialize` request, so the handshake never began. `vel mcp stdio` is meant to be spawned by an MCP "
    "client "
    "that owns this process's stdin/stdout (your editor, `claude`, etc.), not launched standalone or as a "
    "service "
    "with stdin from /dev/null. To run a long-lived service, use `vel mcp serve` (the multi-user HTTP "
    "transport; "
    "see docs/deployment.md). This is a transport-layer failure before any YouTrack request: valid "
    "credentials are "
    "necessary but not sufficient and are not the cause here.";

bool is_initialize_eof(const HandshakeError& error) {
  return error.kind() == HandshakeError::Kind::connection_closed && error.step() == "initialize request";
}

SessionEnd run_stdio_session(std::shared_ptr<const server::VelmoraMcpServer> server,
                             const StdioOptions& options) {
  // Block the shutdown signals before any thread starts, so that every thread
  // inherits the mask and only the wait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigset_t saved_mask;
  if (options.watch_signals) pthread_sigmask(SIG_BLOCK, &signals, &saved_mask);

  auto shared = std::make_shared<Shared>(std::move(server), options.output_fd,
                                         options.workers == 0 ? default_workers() : options.workers);
  std::thread reader(
      [shared, fd = options.input_fd, max = options.max_line_bytes] { read_input(shared, fd, max); });

  auto finished = [&] { return shared->input_done.load() && shared->pool.idle(); };
  bool signalled = false;
  if (options.watch_signals) {
    while (!finished()) {
      timespec timeout{0, 50'000'000};
      if (sigtimedwait(&signals, nullptr, &timeout) > 0) {
        signalled = true;
        break;
      }
    }
  } else {
    std::unique_lock lock(shared->mutex);
    while (!finished()) shared->changed.wait_for(lock, std::chrono::milliseconds(50));
  }

  if (signalled) {
    // The reader may be blocked in read() for good, and a tool call may be
    // waiting on the tracker: leave both behind, the process is ending.
    reader.detach();
    shared->pool.abandon();
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    velmora::log::info(log_target, "received shutdown signal, exiting");
    return SessionEnd::shutdown_signal;
  }
  reader.join();
  shared->pool.finish();
  if (options.watch_signals) pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);

  switch (shared->session.phase()) {
    case server::Session::Phase::awaiting_initialize:
      throw HandshakeError(HandshakeError::Kind::connection_closed, "initialize request");
    case server::Session::Phase::awaiting_initialized:
      throw HandshakeError(HandshakeError::Kind::connection_closed, "initialized notification");
    case server::Session::Phase::running:
      break;
  }
  return SessionEnd::input_closed;
}

void serve_stdio_with(std::shared_ptr<const server::VelmoraMcpServer> server, std::string_view instance,
                      const StdioOptions& options) {
  if (::isatty(options.input_fd) == 1) {
    velmora::log::warn(
        log_target,
        "stdin is a terminal; `vel mcp stdio` expects to be launched by an MCP client that owns "
        "stdin/stdout, not run interactively. For a long-lived service use `vel mcp serve` (see "
        "docs/deployment.md).");
  }
  velmora::log::info(log_target, "starting velmora-mcp on stdio", {{"instance", std::string(instance)}});
  try {
    run_stdio_session(std::move(server), options);
  } catch (const HandshakeError& e) {
    if (is_initialize_eof(e)) velmora::log::error(log_target, no_client_attached_message);
    throw;
  }
}

void serve_stdio(const config::Config& config) {
  serve_stdio_with(server::VelmoraMcpServer::for_stdio(config), config.base_url);
}

}  // namespace velmora_mcp
