/*
 * Opens a blocking loopback TCP socket and gives tests byte-level send and receive. send
 * alternates poll and non-blocking sends, so it stops as soon as the peer answers or hangs up.
 * receive backs both read_until_close (with an empty marker) and read_until, reading against one
 * deadline. read_ready takes only what is already queued. Received.closed tells a peer close or
 * error apart from a wait that simply ran out.
 */
#include "support/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {

RawConnection::RawConnection(int port, int receive_window) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The window is agreed at connect: set later, it would not shrink it.
  if (receive_window > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_window, sizeof receive_window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
}

int RawConnection::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // Returns 0 when getsockname fails.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets -1, so only one of the two closes the socket.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // There is no timeout: a peer that neither reads nor answers nor closes blocks send
    // indefinitely.
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // An answer (or the end) before the request is sent whole: stop sending.
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) return false;
    // MSG_NOSIGNAL turns a reset peer into an EPIPE error instead of SIGPIPE. MSG_DONTWAIT sends
    // only what fits, and remove_prefix keeps the rest for the next round.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RawConnection::Received RawConnection::read_until_close(std::chrono::milliseconds timeout) {
  return receive({}, timeout);
}

std::string RawConnection::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  return receive(marker, timeout).bytes;
}

RawConnection::Received RawConnection::receive(std::string_view marker, std::chrono::milliseconds timeout) {
  Received out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16 * 1024];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    // Each round waits only for the time left, so many small arrivals cannot stretch the total
    // past `timeout`.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error returns what was read so far, with closed false.
    if (ready <= 0) return out;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is an orderly close. A negative result other than EINTR, such as a reset, also
    // counts as closed.
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    // The whole accumulated text is searched, so a marker split across two reads is still found.
    // Bytes after the marker in the same read stay in the result.
    if (!marker.empty() && out.bytes.find(marker) != std::string::npos) return out;
  }
}

std::string RawConnection::read_available() {
  return read_ready().bytes;
}

RawConnection::Received RawConnection::read_ready() {
  Received out;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // EAGAIN or EWOULDBLOCK only means nothing is queued right now. Any other error marks the
      // connection closed.
      out.closed = errno != EAGAIN && errno != EWOULDBLOCK;
      return out;
    }
    if (n == 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace velmora::testing
