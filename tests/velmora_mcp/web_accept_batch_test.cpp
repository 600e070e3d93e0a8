// The service's accept batch on a real listener, with failures of accept
// injected before the real call: it takes what waits, up to its size, and
// never waits for a connection to arrive.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_connection.hpp"
#include "velmora_mcp/web/server/accept_batch.hpp"

namespace velmora_mcp::web {
namespace {

using namespace std::chrono_literals;

// A non-blocking listener on 127.0.0.1, closed with the object.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd = -1;
  int port = 0;
};

struct Case {
  std::string name;
  int waiting;                // connections in the listen queue
  std::vector<int> injected;  // errno of the first accepts (0: the real one)
  std::size_t limit;
  std::size_t taken;
  BatchEnd end;
};

TEST(AcceptBatch, TakesWhatWaitsUpToItsSizeAndNeverWaits) {
  const Case cases[] = {
      {"connections gone before they were taken are passed over",
       3,
       {ECONNABORTED, 0, EPROTO, ENETDOWN, 0},
       64,
       3,
       BatchEnd::none_waiting},
      {"a connection gone with none behind it", 0, {ECONNABORTED, EPROTO}, 64, 0, BatchEnd::none_waiting},
      {"at most the batch's size", 5, {}, 3, 3, BatchEnd::full},
      {"failures count against the size", 2, {ECONNABORTED, ECONNABORTED}, 3, 1, BatchEnd::full},
      {"out of descriptors", 1, {EMFILE}, 64, 0, BatchEnd::out_of_files},
      {"the listener failed", 1, {EBADF}, 64, 0, BatchEnd::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    std::vector<velmora::testing::RawConnection> clients;
    for (int i = 0; i < c.waiting; ++i) clients.emplace_back(listener.port);
    auto injected = std::make_shared<std::deque<int>>(c.injected.begin(), c.injected.end());
    AcceptCall accept = [injected](int fd) {
      if (injected->empty()) return accept_now(fd);
      const int error = injected->front();
      injected->pop_front();
      if (error == 0) return accept_now(fd);
      errno = error;
      return -1;
    };
    auto taken = std::make_shared<std::vector<int>>();
    // On a thread of its own: a batch that waits for a connection must
    // fail here, not hang the suite.
    std::packaged_task<AcceptBatch()> run([&] {
      return accept_waiting(
          listener.fd, c.limit, [taken](int fd) { taken->push_back(fd); }, accept);
    });
    auto result = run.get_future();
    std::thread batch(std::move(run));
    const bool returned = result.wait_for(5s) == std::future_status::ready;
    if (!returned) {
      // Let it go: a connection arrives for it.
      velmora::testing::RawConnection release(listener.port);
      batch.join();
      ADD_FAILURE() << "the batch waited for a connection to arrive";
    } else {
      batch.join();
      const AcceptBatch got = result.get();
      EXPECT_EQ(got.taken, c.taken);
      EXPECT_EQ(got.end, c.end);
      EXPECT_EQ(taken->size(), c.taken);
      if (c.end == BatchEnd::out_of_files) {
        EXPECT_EQ(got.error, EMFILE);
      }
    }
    for (int fd : *taken) ::close(fd);
  }
}

}  // namespace
}  // namespace velmora_mcp::web
