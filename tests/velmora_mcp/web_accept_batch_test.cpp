// The service's accept batch on a real listener, with failures of accept
// injected before the real call: it takes what waits, up to its size, and
// never waits for a connection to arrive. And the service out of
// descriptors: the failure it retries ten times a second is logged once a
// second with its count.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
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
#include "web_test_service.hpp"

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
      return accept_waiting(listener.fd, c.limit, [taken](int fd) { taken->push_back(fd); }, accept);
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

// The process's open-file limit lowered so that no descriptor is left,
// restored with the object.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The lowest free descriptor is the next one the process would get.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(next, 0);
    ::close(next);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(next);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit saved_{};
};

TEST(AcceptFailure, IsLoggedOnceASecondWithItsCount) {
#if defined(__SANITIZE_ADDRESS__)
  // That build checks every virtual call's object, and finds out whether
  // it may read the object by writing it to a pipe: with no descriptor
  // left, each such check fails and reports the object as not one.
  GTEST_SKIP() << "needs descriptors that this test takes away";
#endif
  testing::LogCapture logs("warn");
  RouterOptions o;
  o.gate = admit_without_bearer_check();
  o.new_server = [] { return nullptr; };
  testing::TestService service(std::move(o));
  // The client's socket is made while descriptors are left; the service
  // then finds its connection waiting and none to take it with.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(service.port());
  std::vector<nlohmann::json> failures;
  {
    NoDescriptorLeft none;
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The first failure is written at once; those of the next second are
    // counted into one line.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto counted = [&] {
      failures = testing::LogCapture::with_message("accepting a connection failed");
      for (auto& line : failures) {
        if (line["fields"].contains("repeated")) return true;
      }
      return false;
    };
    while (!counted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
  ::close(client);
  service.stop();
  ASSERT_FALSE(failures.empty()) << "no failure logged";
  EXPECT_LE(failures.size(), 3u) << "a line per failure";
  EXPECT_EQ(failures[0]["fields"]["error"], "Too many open files");
  EXPECT_FALSE(failures[0]["fields"].contains("repeated"));
  EXPECT_GE(failures.back()["fields"].value("repeated", 0), 2) << failures.back().dump();
}

}  // namespace
}  // namespace velmora_mcp::web
