// `vel mcp serve` against a crowd of anonymous work that each request
// completes: registrations sent as fast as the service answers them. The
// signed-in user's requests and a refresh are not kept waiting behind it.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::http_send;
using velmora::testing::HttpClient;
using velmora::testing::kAnswerBound;
using velmora::testing::raise_own_open_files;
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
// the crowd is stopped; each counts what it was answered.
class RegistrationCrowd {
 public:
  RegistrationCrowd(std::string origin, std::size_t clients, std::size_t bytes)
      : request_{"POST", origin + "/register", {"Content-Type: application/json"}, registration_of(bytes)} {
    request_.timeout = 60s;
    for (std::size_t i = 0; i < clients; ++i) threads_.emplace_back([this] { run(); });
  }
  ~RegistrationCrowd() { stop(); }

  // Waits until the crowd has been answered `count` times in all.
  bool wait_answered(std::size_t count, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
  }
  void stop() {
    stopping_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::size_t registered() const { return registered_; }

 private:
  void run() {
    HttpClient client;
    while (!stopping_) {
      int status = 0;
      try {
        status = client.send(request_).status;
      } catch (const std::exception&) {
        // A connection the service closed: the next request opens another.
      }
      if (status == 201) ++registered_;
      std::lock_guard lock(mutex_);
      ++answered_;
      changed_.notify_all();
    }
  }

  ClientRequest request_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> registered_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t answered_ = 0;
  std::vector<std::thread> threads_;
};

struct McpFairBoundsAnonymousWork : velmora::testing::McpFrontDoor {};

// 600 keep-alive clients send complete 64 KiB registrations (each of which
// writes to the store) as fast as they are answered. A signed-in user's
// tools/list, on a session opened before, and a refresh are each answered
// within the bound; the refresh either works or is refused at once with
// Retry-After (the queue of anonymous work is full), never kept waiting.
TEST_F(McpFairBoundsAnonymousWork, RegistrationsKeepNoSignedInRequestOrRefreshWaiting) {
  if (!raise_own_open_files(1'024)) GTEST_SKIP() << "this test needs 1,024 open files";
  // The crowd's 600 loops take the processor themselves: with fewer than
  // four cores they starve the service's I/O threads, whatever its pools.
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) < 4) {
    GTEST_SKIP() << "the crowd and the service need four cores";
  }
  constexpr std::size_t kCrowd = 600;
  constexpr int kProbes = 8;
  const auto ann = seed_user("ann", std::string(kHubToken));
  std::string refresh_token = refresh_token_of(ann.user_id);
  auto vel = start(serve_options());
  const std::string session = initialize(ann.bearer);

  RegistrationCrowd crowd(origin(), kCrowd, 64 * 1024);
  // Every client of the crowd has had an answer: its next request is in.
  ASSERT_TRUE(crowd.wait_answered(2 * kCrowd, scaled(60s)));

  Clock::duration slowest_list{};
  Clock::duration slowest_refresh{};
  int refreshed = 0;
  for (int i = 0; i < kProbes; ++i) {
    SCOPED_TRACE("probe " + std::to_string(i));
    Clock::duration took{};
    auto listed = timed(took, [&] {
      return http_send(
          post(ann.bearer, Json{{"jsonrpc", "2.0"}, {"id", 2 + i}, {"method", "tools/list"}}, session));
    });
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
  EXPECT_LT(slowest_list, kAnswerBound) << "tools/list";
  EXPECT_LT(slowest_refresh, kAnswerBound) << "refresh";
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
