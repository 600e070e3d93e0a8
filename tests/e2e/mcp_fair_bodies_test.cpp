// `vel mcp serve`'s bounds on request bytes held in memory, against clients
// that fill them: a full share of bodies ends the body that has gone
// longest without a new byte, so that one still arriving goes on, the
// oldest stalled first; one user's bodies past that user's part of the /mcp
// share end among themselves, never another user's; and one user's tool
// calls keep at most that user's part while they wait on the tracker.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "velmora_mcp/web/limits.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::http_send;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::kAnswerBound;
using velmora::testing::raise_own_open_files;
using velmora::testing::RawConnection;
using velmora::testing::resident_bytes;
using velmora::testing::scaled;
using velmora::testing::wait_until_read;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHubToken = velmora::testing::kFrontDoorHubToken;
constexpr std::size_t kMiB = 1024 * 1024;

struct McpFairBoundsBodies : velmora::testing::McpFrontDoor {
  // The tracker's answers to one user's token, held until the gate opens;
  // it counts that user's requests. Shared with the tracker's handler, which
  // may still run once the test is over.
  std::shared_ptr<velmora::testing::Gate> gate = std::make_shared<velmora::testing::Gate>(false);

  void TearDown() override { open_gate(); }

  // `token`'s requests for the current user wait at the gate.
  void hold_at_tracker(const std::string& token) {
    tracker.route("GET", "/api/users/me",
                  [gate = gate, bearer = "Bearer " + token](const HttpRequest& request) {
                    if (request.header("Authorization") == bearer) gate->pass();
                    return HttpResponse::json(200, Json{{"login", "someone"}, {"name", "Someone"}});
                  });
  }
  void open_gate() { gate->set(true); }
  bool wait_at_tracker(int count, std::chrono::milliseconds timeout) {
    return gate->wait_for(count, timeout);
  }

  // A tools/call of get_current_user whose text is `bytes` long, padded
  // with an argument the tool ignores.
  static std::string padded_call(int id, std::size_t bytes) {
    Json call{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "get_current_user"}, {"arguments", {{"pad", ""}}}}}};
    const std::size_t frame = call.dump().size();
    call["params"]["arguments"]["pad"] = std::string(bytes - frame, 'p');
    return call.dump();
  }
};

// Two users each stall an /mcp body of the largest size (35 MiB) while a
// third user's 30 MiB upload,
// begun before them, goes on arriving at a steady pace: the share (96 MiB)
// makes room by ending a stalled body, and the upload is answered.
TEST_F(McpFairBoundsBodies, ASteadyUploadOutlivesStalledBodies) {
  const std::string up = seed("up", std::string(kHubToken));
  const std::string hogs[] = {seed("hog1", std::string(kHubToken)), seed("hog2", std::string(kHubToken))};
  auto vel = start(serve_options());
  const std::string session = initialize(up);

  const std::string upload = padded_ping(2, 30 * kMiB).dump();
  constexpr std::size_t kFirst = 2 * kMiB;
  RawConnection uploading(port);
  ASSERT_TRUE(uploading.send(mcp_head(up, session, "Content-Length: " + std::to_string(upload.size())) +
                             upload.substr(0, kFirst)));
  wait_until_read(port);
  constexpr std::size_t kStalled = velmora_mcp::web::kMcpBodyLimit;
  std::vector<RawConnection> stalled;
  for (const auto& hog : hogs) {
    stalled.emplace_back(port).send(
        mcp_head(hog, std::nullopt, "Content-Length: " + std::to_string(kStalled)) +
        std::string(kStalled - 1, ' '));
  }
  wait_until_read(port);

  // The rest at 10 MiB/s: past 26 MiB the share has no room left.
  for (std::size_t at = kFirst; at < upload.size(); at += kMiB) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(uploading.send(upload.substr(at, kMiB))) << "ended at " << at / kMiB << " MiB";
  }
  const std::string answer = uploading.read_until("\"result\"", scaled(20s));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
  EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer.substr(0, 300);
  std::size_t ended = 0;
  for (auto& conn : stalled) ended += conn.read_until("\r\n\r\n", 1s).starts_with("HTTP/1.1 503 ") ? 1 : 0;
  EXPECT_EQ(ended, 1u);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// One user sends 16 tool calls of 8 MB, one after another, while the tracker
// holds that user's requests: 12 are kept (96 MB, within the user's 96 MiB
// part; eight reach the tracker, the others wait for their turn), the
// others are answered at once with the error of a server short of memory, and the
// service's memory grows by far less than 16 calls would take. Another user's call of that size is answered
// meanwhile; once the tracker answers, the user's part is free again.
TEST_F(McpFairBoundsBodies, OneUsersToolCallsKeepAtMostTheirPart) {
  const std::string slow_token = "hub-token-of-big";
  tracker.add_token(slow_token);
  hold_at_tracker(slow_token);
  const std::string big = seed("big", slow_token);
  const std::string ann = seed("ann", std::string(kHubToken));
  auto options = serve_options();
  // Large blocks go back to the system once freed, so that the resident
  // size tells what the service keeps, not what the allocator kept of the
  // bodies it has read and parsed.
  options.env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072";
  auto vel = start(options);
  const std::string big_session = initialize(big);
  const std::string ann_session = initialize(ann);
  const std::size_t before = resident_bytes(vel->pid());

  constexpr int kCalls = 16;
  constexpr int kKept = 12;
  constexpr int kRunning = 8;
  constexpr std::size_t kCallBytes = 8'000'000;
  std::vector<RawConnection> calls;
  std::vector<std::string> answers(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    const std::string body = padded_call(100 + i, kCallBytes);
    auto& conn = calls.emplace_back(port);
    ASSERT_TRUE(
        conn.send(mcp_head(big, big_session, "Content-Length: " + std::to_string(body.size())) + body));
    // Its stream begins once the call is kept or refused: the next body
    // does not overlap it.
    answers[i] = conn.read_until("\r\n\r\n", scaled(20s));
    ASSERT_TRUE(answers[i].starts_with("HTTP/1.1 200 ")) << i << ": " << answers[i].substr(0, 300);
  }
  const auto deadline = Clock::now() + scaled(10s);
  for (int i = kKept; i < kCalls; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (answers[i].find("-32000") == std::string::npos) answers[i] += calls[i].read_until("-32000", left);
    EXPECT_NE(answers[i].find("the server is short of memory for this call; try again later"),
              std::string::npos)
        << i << ": " << answers[i].substr(0, 300);
  }
  ASSERT_TRUE(wait_at_tracker(kRunning, scaled(10s)));
  const std::size_t after = resident_bytes(vel->pid());
  const std::size_t grown = after > before ? after - before : 0;
  // A sanitizer's allocator and shadow memory multiply what the service
  // holds: the bound speaks of a plain build.
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LT(grown, kKept * kCallBytes + 32 * kMiB) << "resident memory grew by " << grown / kMiB << " MiB";
  }

  auto other = http_send(post(ann, Json::parse(padded_call(2, kCallBytes)), ann_session));
  EXPECT_EQ(other.status, 200) << other.body.substr(0, 300);
  auto other_answers = messages_of(other);
  ASSERT_EQ(other_answers.size(), 1u) << other.body.substr(0, 300);
  EXPECT_EQ(other_answers[0]["result"]["isError"], false) << other.body.substr(0, 300);

  open_gate();
  for (int i = 0; i < kKept; ++i) {
    answers[i] += calls[i].read_until("\"result\"", scaled(20s));
    EXPECT_NE(answers[i].find("\"isError\":false"), std::string::npos)
        << i << ": " << answers[i].substr(0, 300);
  }
  auto again = http_send(post(big, Json::parse(padded_call(3, kCallBytes)), big_session));
  auto again_answers = messages_of(again);
  ASSERT_EQ(again_answers.size(), 1u) << again.body.substr(0, 300);
  EXPECT_EQ(again_answers[0]["result"]["isError"], false) << again.body.substr(0, 300);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// Twenty anonymous /token bodies of 4 MiB, each sent but for its last byte
// once the one before it was read, hold more than their 64 MiB share: the
// four that stalled longest, the first four, get 503 with Retry-After; the
// sixteen newest go on.
TEST_F(McpFairBoundsBodies, AFullShareEndsTheBodiesStalledLongest) {
  constexpr std::size_t kBody = 4 * kMiB;
  constexpr std::size_t kKept = 16;  // what the share holds
  constexpr std::size_t kEnded = 4;
  auto vel = start(serve_options());
  const std::string stalled = announced("/token", kBody) + std::string(kBody - 1, 't');
  std::vector<RawConnection> bodies;
  bodies.reserve(kEnded + kKept);
  for (std::size_t i = 0; i < kEnded + kKept; ++i) {
    bodies.emplace_back(port).send(stalled);
    wait_until_read(port);
  }

  std::vector<std::size_t> answered;
  for (std::size_t i = kEnded; i < bodies.size(); ++i) {
    if (!bodies[i].read_available().empty()) answered.push_back(i);
  }
  ASSERT_TRUE(answered.empty()) << "a newer body, the first of them " << answered.front() << ", was ended";
  for (std::size_t i = 0; i < kEnded; ++i) {
    const std::string answer = bodies[i].read_until("\r\n\r\n", scaled(10s));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << "body " << i << ": " << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << "body " << i << ": " << answer;
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// Ann's 4 MiB upload starts first and goes on slowly while another user
// sends four /mcp bodies of the largest size at once, far past that user's part of
// the share: the bodies ended to make room are that user's own, however
// recently they had a byte, and Ann's upload is answered.
TEST_F(McpFairBoundsBodies, AnOlderUploadOutlivesAnotherUsersBodiesPastTheirPart) {
  const std::string hog = seed("hog", std::string(kHubToken));
  const std::string ann = seed("ann", std::string(kHubToken));
  auto vel = start(serve_options());
  const std::string hog_session = initialize(hog);
  const std::string ann_session = initialize(ann);

  const std::string upload = padded_ping(2, 4 * kMiB).dump();
  RawConnection slow(port);
  std::size_t sent = kMiB;
  ASSERT_TRUE(slow.send(mcp_head(ann, ann_session, "Content-Length: " + std::to_string(upload.size())) +
                        upload.substr(0, sent)));
  // Ann's body is in the share before any of the other user's.
  wait_until_read(port);

  constexpr int kHogBodies = 4;
  constexpr std::size_t kHogBody = velmora_mcp::web::kMcpBodyLimit;
  const std::string hog_body = mcp_head(hog, hog_session, "Content-Length: " + std::to_string(kHogBody)) +
                               std::string(kHogBody - 1, ' ');
  std::vector<RawConnection> hog_connections;
  for (int i = 0; i < kHogBodies; ++i) hog_connections.emplace_back(port);
  std::mutex mutex;
  std::condition_variable done;
  int sending = kHogBodies;
  std::vector<std::thread> hog_senders;
  for (auto& conn : hog_connections) {
    hog_senders.emplace_back([&] {
      // All but the last byte, unless the service answers first (503).
      conn.send(hog_body);
      std::lock_guard lock(mutex);
      --sending;
      done.notify_all();
    });
  }
  // Meanwhile Ann sends a piece every 100 ms.
  constexpr std::size_t kPiece = 16 * 1024;
  bool going = true;
  {
    std::unique_lock lock(mutex);
    while (going && !done.wait_for(lock, 100ms, [&] { return sending == 0; })) {
      if (sent + kPiece >= upload.size()) continue;
      lock.unlock();
      going = slow.send(upload.substr(sent, kPiece));
      sent += kPiece;
      lock.lock();
    }
  }
  for (auto& sender : hog_senders) sender.join();

  if (going) slow.send(upload.substr(sent));
  const std::string answer = slow.read_until("\"result\"", scaled(10s));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
  EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer.substr(0, 300);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// A crowd renews registration-sized bodies, each stalled before its last
// byte, as fast as the small share ends them: a refresh whose body arrives
// in two pieces a second apart is still answered, as tiny bodies have a
// share of their own.
TEST_F(McpFairBoundsBodies, ARefreshInTwoPiecesOutlivesAChurnOfLargerBodies) {
  if (!raise_own_open_files(2'048)) GTEST_SKIP() << "this test needs 2,048 open files";
  const auto ann = seed_user("ann", std::string(kHubToken));
  const std::string refresh = refresh_token_of(ann.user_id);
  auto vel = start(serve_options());
  constexpr std::size_t kBody = 64 * 1024;
  const std::string stalled = announced("/register", kBody) + std::string(kBody - 1, 'r');
  std::atomic<bool> done{false};
  std::atomic<std::size_t> ended{0};
  // Twelve loops of 58 connections each (below the connection cap): each
  // body the service ends (503) is sent again at once.
  std::vector<std::thread> churn;
  struct Join {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Join() {
      done = true;
      for (auto& t : threads) t.join();
    }
  } join{done, churn};
  for (int t = 0; t < 12; ++t) {
    churn.emplace_back([&] {
      std::list<RawConnection> mine;
      while (!done) {
        try {
          while (mine.size() < 58) mine.emplace_back(port).send(stalled);
        } catch (const std::exception&) {
          // Out of ports or files for a moment: try again.
        }
        mine.remove_if([&](RawConnection& conn) {
          if (conn.read_available().empty()) return false;
          ++ended;
          return true;
        });
      }
    });
  }
  // The share turns over: bodies are being ended to make room.
  const auto deadline = Clock::now() + 20s;
  while (ended < 1'000 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(ended, 1'000u);

  const std::string body = "grant_type=refresh_token&client_id=seeded-client&refresh_token=" + refresh;
  RawConnection conn(port);
  conn.send(announced("/token", body.size()) + body.substr(0, body.size() / 2));
  // The second piece a second later, as a slow link sends it, and not
  // before more bodies than the small share holds have been ended since
  // the first: every body that held the share then has gone.
  const std::size_t ended_before = ended;
  const auto second_piece = Clock::now() + 1s;
  while ((Clock::now() < second_piece || ended < ended_before + 600) && Clock::now() < second_piece + 20s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(ended, ended_before + 600) << "the churn did not go on";
  conn.send(body.substr(body.size() / 2));
  const std::string answer = conn.read_until("\r\n\r\n", kAnswerBound);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
