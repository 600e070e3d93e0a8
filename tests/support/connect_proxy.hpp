#pragma once
// A proxy that agrees to every CONNECT and then closes the tunnel at once:
// a client asking for an https URL through it hears the proxy's
// "200 Connection established" and then nothing of the server it named.
// A plain TCP listener on 127.0.0.1 with an ephemeral port, one thread, one
// connection at a time. It keeps the request line of each CONNECT it agrees
// to.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", as a proxy setting names it.
  std::string url() const;
  // The request lines received, such as "CONNECT 127.0.0.1:443 HTTP/1.1".
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velmora::testing
