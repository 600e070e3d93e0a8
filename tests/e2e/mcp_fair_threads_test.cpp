// `vel mcp serve` against crowds of anonymous work that each request
// completes: registrations, and refreshes with tokens the store does not
// know, sent as fast as the service answers them. The signed-in user's
// requests and refreshes are not kept waiting behind them.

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

std::string post_of(int port, std::string_view path, std::string_view content_type, const std::string& body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Keep-alive clients that each send the same anonymous request again and
// again until the crowd is stopped, `in_flight` at a time (1: the next once
// the last is answered; more: pipelined), and reconnect at once when the
// service closes; the crowd counts what it was answered. One thread drives
// them all, so that the crowd takes a processor at most: a thread per
// client would take the service's own share of a small machine.
class AnonymousCrowd {
 public:
  AnonymousCrowd(int port, std::size_t clients, std::string request, std::size_t in_flight)
      : port_(port), clients_(clients), request_(std::move(request)), in_flight_(in_flight) {
    thread_ = std::thread([this] { run(); });
  }
  ~AnonymousCrowd() { stop(); }

  // Waits until the crowd has been answered `count` times in all.
  bool wait_answered(std::size_t count, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Answers with a 2xx status.
  std::size_t succeeded() const { return succeeded_; }

 private:
  // One client: its connection, the requests it has to send, those not
  // answered yet, and what of their answers has arrived.
  struct Client {
    std::optional<RawConnection> connection;
    std::string unsent;
    std::size_t waiting = 0;
    std::string arrived;
  };

  void open(Client& client) {
    client.connection.reset();
    client.unsent.clear();
    client.waiting = 0;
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
      if (head.rfind("HTTP/1.1 2", 0) == 0) ++succeeded_;
      {
        std::lock_guard lock(mutex_);
        ++answered_;
      }
      changed_.notify_all();
      if (client.waiting > 0) --client.waiting;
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
        Client& client = clients[i];
        if (!client.connection) open(client);
        for (; client.connection && client.waiting < in_flight_; ++client.waiting) client.unsent += request_;
        polled[i] = {client.connection ? client.connection->fd() : -1,
                     static_cast<short>(POLLIN | (client.unsent.empty() ? 0 : POLLOUT)), 0};
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& client = clients[i];
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        bool open_still = true;
        if ((polled[i].revents & POLLOUT) != 0 && !client.unsent.empty()) {
          const auto n = ::send(polled[i].fd, client.unsent.data(), client.unsent.size(), MSG_NOSIGNAL);
          if (n > 0) client.unsent.erase(0, static_cast<std::size_t>(n));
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
  const std::string request_;
  const std::size_t in_flight_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> succeeded_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t answered_ = 0;
  std::thread thread_;
};

struct McpFairBoundsAnonymousWork : velmora::testing::McpFrontDoor {};

// Crowds of anonymous work that each request completes, sent as fast as
// the service answers and reconnecting at once when refused: 600 clients
// sending 64 KiB registrations (each of which writes to the store) one
// after the other; 200 clients pipelining small registrations; 200 clients
// pipelining refreshes with tokens the store does not know. Beside each, a
// signed-in user's tools/list, on a session opened before, and a refresh
// with the user's own refresh token on a new connection are each answered,
// within a second and two: the refresh is the user's work, never refused
// as the crowd's is.
TEST_F(McpFairBoundsAnonymousWork, RegistrationsKeepNoSignedInRequestOrRefreshWaiting) {
  if (!raise_own_open_files(1'024)) GTEST_SKIP() << "this test needs 1,024 open files";
  constexpr int kProbes = 8;
  const auto ann = seed_user("ann", std::string(kHubToken));
  std::string refresh_token = refresh_token_of(ann.user_id);
  auto vel = start(serve_options());
  const std::string session = initialize(ann.bearer);
  // The signed-in client keeps its connection, open before the crowd;
  // each refresh opens one.
  HttpClient signed_in;
  int next_id = 1;
  auto list = [&] {
    return signed_in.send(
        post(ann.bearer, Json{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", "tools/list"}}, session));
  };
  ASSERT_EQ(list().status, 200);

  const std::string form = "application/x-www-form-urlencoded";
  struct Crowd {
    std::string_view name;
    std::string_view key;  // of its figures
    std::size_t clients;
    std::string request;
    std::size_t in_flight;
  };
  const Crowd crowds[] = {
      {"64 KiB registrations", "registrations", 600,
       post_of(port, "/register", "application/json", registration_of(64 * 1024)), 1},
      {"pipelined small registrations", "pipelined_registrations", 200,
       post_of(port, "/register", "application/json", R"({"redirect_uris":["http://127.0.0.1:9/cb"]})"), 8},
      {"pipelined refreshes with unknown tokens", "unknown_refreshes", 200,
       post_of(port, "/token", form, "grant_type=refresh_token&client_id=seeded-client&refresh_token=bogus"),
       8},
  };
  for (const Crowd& c : crowds) {
    SCOPED_TRACE(std::string(c.name));
    AnonymousCrowd crowd(port, c.clients, c.request, c.in_flight);
    // Every client of the crowd has had an answer: its next request is in.
    ASSERT_TRUE(crowd.wait_answered(2 * c.clients, scaled(60s)));

    Clock::duration slowest_list{};
    Clock::duration slowest_refresh{};
    int refreshed = 0;
    for (int i = 0; i < kProbes; ++i) {
      SCOPED_TRACE("probe " + std::to_string(i));
      Clock::duration took{};
      auto listed = timed(took, [&] { return list(); });
      slowest_list = std::max(slowest_list, took);
      EXPECT_EQ(listed.status, 200) << listed.body;
      if (listed.status == 200) {
        auto answers = messages_of(listed);
        ASSERT_EQ(answers.size(), 1u) << listed.body;
        EXPECT_FALSE(answers[0]["result"]["tools"].empty()) << listed.body;
      }

      auto renewed = timed(took, [&] { return http_send(refresh_request(refresh_token)); });
      slowest_refresh = std::max(slowest_refresh, took);
      EXPECT_EQ(renewed.status, 200) << renewed.body;
      if (renewed.status == 200) {
        ++refreshed;
        refresh_token = Json::parse(renewed.body)["refresh_token"].get<std::string>();
      }
    }
    EXPECT_EQ(refreshed, kProbes);
    EXPECT_LT(slowest_list, kQuickBound) << "tools/list";
    // A refresh opens a connection: it is not kept in the listen queue
    // behind the crowd's reconnections either. A refresh sent to the
    // crowd's queue would have been refused (its status above); what the
    // bound adds is that it does not wait its turn behind the crowd. It
    // opens a connection and writes to the store, which a loaded machine
    // slows most: twice the list's bound leaves that room.
    EXPECT_LT(slowest_refresh, 2 * kQuickBound) << "refresh";
    crowd.stop();
    RecordProperty(
        std::string(c.key) + "_slowest_tools_list_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_list).count()));
    RecordProperty(
        std::string(c.key) + "_slowest_refresh_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_refresh).count()));
    RecordProperty(std::string(c.key) + "_refreshed", refreshed);
    // The crowd's own requests were served too (an unknown refresh token
    // is refused with 400 invalid_grant).
    if (c.name.find("registrations") != std::string_view::npos) {
      EXPECT_GT(crowd.succeeded(), 0u);
    }
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
