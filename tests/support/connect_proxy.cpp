/*
 * Runs the proxy on one background thread from construction to destruction. serve polls the
 * listening socket and hands each accepted connection to answer, which reads one request head,
 * records its first line and replies 200 only to CONNECT. serve then closes the connection. The
 * stopping_ flag is checked after each 50 ms poll, so the destructor can join the thread before
 * closing the listener. requests_ is shared with callers of requests() under mutex_.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include "support/http_server.hpp"

namespace velmora::testing {
namespace {

// How long a client may take to send its request head.
constexpr auto kHeadWait = std::chrono::seconds(5);
// How often a wait looks whether the proxy is stopping.
constexpr int kPollMs = 50;

}  // namespace

ConnectProxy::ConnectProxy() {
  // Backlog of 16; port_ receives the ephemeral port that was bound.
  listen_fd_ = listen_on_loopback(16, "connect proxy", port_);
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  // The thread must finish before the listener closes, so that serve never polls a closed
  // descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout returns 0, so the loop rechecks stopping_ at least every 50 ms.
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void ConnectProxy::answer(int fd) {
  std::string head;
  // The deadline stops a client that never completes its head from holding the only thread.
  const auto deadline = std::chrono::steady_clock::now() + kHeadWait;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stopping_ || std::chrono::steady_clock::now() >= deadline) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    // EINTR counts as a timeout and is retried.
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the client closed before the blank line, so nothing is recorded.
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(line);
  }
  // Lines other than CONNECT are recorded but get no reply before the close.
  if (line.rfind("CONNECT ", 0) != 0) return;
  // MSG_NOSIGNAL avoids SIGPIPE if the client is already gone. The result is ignored because the
  // socket closes next anyway.
  constexpr std::string_view kAgreed = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)::send(fd, kAgreed.data(), kAgreed.size(), MSG_NOSIGNAL);
}

}  // namespace velmora::testing
