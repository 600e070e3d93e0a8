#pragma once
// The stdio transport: one MCP client on standard input and output, one
// JSON-RPC message per line.
//
// One reader thread does plain blocking reads (stdin may be a file or a pipe)
// and handles lifecycle messages in arrival order; requests go to a worker
// pool, so a slow tool call never holds up the others; one mutex-guarded
// writer sends each answer as one line and flushes it at once. Standard
// output carries protocol messages only; logs go to standard error. A
// request the client cancels (`notifications/cancelled`) gets no answer.

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "velmora_mcp/config.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/tools/bounds.hpp"

namespace velmora_mcp {

// The handshake did not complete, for example because the input ended before
// the client sent `initialize` ("connection closed: initialize request").
class HandshakeError : public velmora::Error {
 public:
  enum class Kind { connection_closed };
  HandshakeError(Kind kind, std::string step)
      : velmora::Error("connection closed: " + step), kind_(kind), step_(std::move(step)) {}
  Kind kind() const { return kind_; }
  // The step that was waiting: "initialize request" or "initialized notification".
  const std::string& step() const { return step_; }

 private:
  Kind kind_;
  std::string step_;
};

// True when the input ended before the `initialize` request arrived.
bool is_initialize_eof(const HandshakeError& error);

struct StdioOptions {
  int input_fd = 0;
  int output_fd = 1;
  // Ends the session on SIGINT or SIGTERM.
  bool watch_signals = true;
  // Threads for requests; 0 picks a few by the machine's cores.
  unsigned workers = 0;
  // The longest message line taken in. A longer one gets an Invalid Request
  // error (id null) as soon as it passes the limit, its bytes are dropped up
  // to the next line feed without being held, and the session goes on. By
  // default the longest message a tool call within its arguments' bounds
  // takes: a longer line could only carry an argument past them.
  std::size_t max_line_bytes = tools::bounds::kLongestCallMessage;
};

enum class SessionEnd { input_closed, shutdown_signal };

// Runs one session until the input ends (every request read by then is
// answered first) or a shutdown signal arrives (calls in flight are
// abandoned). Throws HandshakeError when the input ended before the
// handshake completed.
SessionEnd run_stdio_session(std::shared_ptr<const server::VelmoraMcpServer> server,
                             const StdioOptions& options);

// `vel mcp stdio` after the server is built: warns when stdin is a terminal,
// logs the start with the tracker's address, runs the session and reports a
// client that never sent `initialize`.
void serve_stdio_with(std::shared_ptr<const server::VelmoraMcpServer> server, std::string_view instance,
                      const StdioOptions& options = {});

// `vel mcp stdio`: builds the server with its one tracker client from the
// settings and serves the session on standard input and output.
void serve_stdio(const config::Config& config);

// The explanation logged when the input ends before `initialize`.
extern const std::string_view no_client_attached_message;

}  // namespace velmora_mcp
