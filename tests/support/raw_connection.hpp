#pragma once
// A plain TCP connection to a local port, for tests that speak bytes no HTTP
// client would send (a malformed head, a body never finished, a connection
// that sends nothing at all).

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
  // A `receive_window` (bytes, set before connecting) keeps what the peer
  // may send ahead small; 0 leaves the system's.
  explicit RawConnection(int port, int receive_window = 0);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `bytes` unless the peer answers or closes first (false).
  bool send(std::string_view bytes);
  // What the peer sent, and whether it closed the connection (or reset it)
  // rather than the wait ending first.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  // What the peer sends until it closes, or until `timeout` passes.
  Received read_until_close(std::chrono::milliseconds timeout);
  // What the peer sends until that holds `marker`, closes, or `timeout` passes.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout);

  // What the peer has sent so far, without waiting.
  std::string read_available();
  // The same, and whether the peer has closed the connection (or reset it).
  Received read_ready();

  int fd() const { return fd_; }
  // The port of this end.
  int local_port() const;

 private:
  Received receive(std::string_view marker, std::chrono::milliseconds timeout);

  int fd_ = -1;
};

}  // namespace velmora::testing
