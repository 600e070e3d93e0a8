// `vel mcp serve` against a crowd of anonymous work that each request
// completes: registrations sent as fast as the service answers them. The
// signed-in user's requests and a refresh are not kept waiting behind it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::http_send;
using velmora::testing::HttpClient;
using velmora::testing::kQuickBound;
using velmora::testing::raise_own_open_files;
using velmora::testing::RawConnection;
using velmora::testing::scaled;
using velmora::testing::timed;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHubToken = velmora::testing::kFrontDoorHubToken;

// A registration the service accepts and stores, padded with a member it
// skips to `bytes` in all.
std::string registration_of(std::size_t bytes) {
  const std::string start = R"({"redirect_uris":["http://127.0.0.1:9/cb"],"client_name":"crowd","pad":")";
  const std::string end = R"("})";
  return start + std::string(bytes - start.size() - end.size(), 'p') + end;
}

// Keep-alive clients that each send registrations one after the other until
// the crowd is stopped; each counts what it was answered. One thread drives
// them all, so that the crowd takes a processor at most: a thread per
// client would take the service's own share of a small machine.
class RegistrationCrowd {
 public:
  RegistrationCrowd(int port, std::size_t clients, std::size_t bytes) : port_(port), clients_(clients) {
    const std::string body = registration_of(bytes);
    request_ = "POST /register HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    thread_ = std::thread([this] { run(); });
  }
  ~RegistrationCrowd() { stop(); }

  // Waits until the crowd has been answered `count` times in all.
  bool wait_answered(std::size_t count, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t registered() const { return registered_; }

 private:
  // One client: its connection, how much of its request is sent, and what
  // of its answer has arrived.
  struct Client {
    std::optional<RawConnection> connection;
    std::size_t sent = 0;
    std::string arrived;
  };

  void open(Client& client) {
    client.connection.reset();
    client.sent = 0;
    client.arrived.clear();
    try {
      client.connection.emplace(port_);
      ::fcntl(client.connection->fd(), F_SETFL, ::fcntl(client.connection->fd(), F_GETFL) | O_NONBLOCK);
    } catch (const std::exception&) {
      client.connection.reset();  // tried again on the next turn
    }
  }

  // Takes the answers that have arrived whole; false when the service
  // closes the connection after one.
  bool take_answers(Client& client) {
    for (;;) {
      const auto end = client.arrived.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      const std::string head = client.arrived.substr(0, end);
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      if (client.arrived.size() < end + 4 + length) return true;
      client.arrived.erase(0, end + 4 + length);
      if (head.rfind("HTTP/1.1 201", 0) == 0) ++registered_;
      {
        std::lock_guard lock(mutex_);
        ++answered_;
      }
      changed_.notify_all();
      client.sent = 0;  // the next request
      if (head.find("Connection: close") != std::string::npos) return false;
    }
  }

  void run() {
    std::vector<Client> clients(clients_);
    for (auto& client : clients) open(client);
    std::vector<pollfd> polled(clients.size());
    std::string scratch(64 * 1024, '\0');
    while (!stopping_) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!clients[i].connection) open(clients[i]);
        const bool sending = clients[i].sent < request_.size();
        polled[i] = {clients[i].connection ? clients[i].connection->fd() : -1,
                     static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& client = clients[i];
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        bool open_still = true;
        if ((polled[i].revents & POLLOUT) != 0 && client.sent < request_.size()) {
          const auto n = ::send(polled[i].fd, request_.data() + client.sent, request_.size() - client.sent,
                                MSG_NOSIGNAL);
          if (n > 0) client.sent += static_cast<std::size_t>(n);
          if (n < 0 && errno != EAGAIN) open_still = false;
        }
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const auto n = ::recv(polled[i].fd, scratch.data(), scratch.size(), 0);
          if (n > 0) {
            client.arrived.append(scratch.data(), static_cast<std::size_t>(n));
            open_still = take_answers(client) && open_still;
          } else if (n == 0 || errno != EAGAIN) {
            open_still = false;
          }
        }
        // A connection the service closed: the next request opens another.
        if (!open_still) client.connection.reset();
      }
    }
  }

  const int port_;
  const std::size_t clients_;
  std::string request_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> registered_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t answered_ = 0;
  std::thread thread_;
};

struct McpFairBoundsAnonymousWork : velmora::testing::McpFrontDoor {};

// 600 keep-alive clients send complete 64 KiB registrations (each of which
// writes to the store) as fast as they are answered, and reconnect at once
// when refused. A signed-in user's tools/list, on a session opened before,
// and a refresh on a new connection are each answered well within a
// second; the refresh either works or is refused at once with Retry-After
// (the queue of anonymous work is full), never kept waiting.
TEST_F(McpFairBoundsAnonymousWork, RegistrationsKeepNoSignedInRequestOrRefreshWaiting) {
  if (!raise_own_open_files(1'024)) GTEST_SKIP() << "this test needs 1,024 open files";
  constexpr std::size_t kCrowd = 600;
  constexpr int kProbes = 8;
  const auto ann = seed_user("ann", std::string(kHubToken));
  std::string refresh_token = refresh_token_of(ann.user_id);
  auto vel = start(serve_options());
  const std::string session = initialize(ann.bearer);
  // The signed-in client keeps its connection, open before the crowd;
  // each refresh opens one.
  HttpClient signed_in;
  auto list = [&](int id) {
    return signed_in.send(
        post(ann.bearer, Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}}, session));
  };
  ASSERT_EQ(list(1).status, 200);

  RegistrationCrowd crowd(port, kCrowd, 64 * 1024);
  // Every client of the crowd has had an answer: its next request is in.
  ASSERT_TRUE(crowd.wait_answered(2 * kCrowd, scaled(60s)));

  Clock::duration slowest_list{};
  Clock::duration slowest_refresh{};
  int refreshed = 0;
  for (int i = 0; i < kProbes; ++i) {
    SCOPED_TRACE("probe " + std::to_string(i));
    Clock::duration took{};
    auto listed = timed(took, [&] { return list(2 + i); });
    slowest_list = std::max(slowest_list, took);
    EXPECT_EQ(listed.status, 200) << listed.body;
    if (listed.status == 200) {
      auto answers = messages_of(listed);
      ASSERT_EQ(answers.size(), 1u) << listed.body;
      EXPECT_FALSE(answers[0]["result"]["tools"].empty()) << listed.body;
    }

    auto renewed = timed(took, [&] { return http_send(refresh_request(refresh_token)); });
    slowest_refresh = std::max(slowest_refresh, took);
    if (renewed.status == 200) {
      ++refreshed;
      refresh_token = Json::parse(renewed.body)["refresh_token"].get<std::string>();
    } else {
      EXPECT_EQ(renewed.status, 503) << renewed.body;
      EXPECT_TRUE(renewed.header("Retry-After").has_value()) << renewed.body;
    }
  }
  EXPECT_LT(slowest_list, kQuickBound) << "tools/list";
  // A refresh opens a connection: it is not kept in the listen queue
  // behind the crowd's reconnections either.
  EXPECT_LT(slowest_refresh, std::chrono::milliseconds(kQuickBound) / 2) << "refresh";
  crowd.stop();
  RecordProperty(
      "slowest_tools_list_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_list).count()));
  RecordProperty(
      "slowest_refresh_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_refresh).count()));
  RecordProperty("refreshed", refreshed);
  EXPECT_GT(crowd.registered(), 0u);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
