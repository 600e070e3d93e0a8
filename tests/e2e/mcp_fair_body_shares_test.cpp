// `vel mcp serve` when request bodies fill their share of memory: which
// body is ended to make room. A body that stalled goes before one still
// arriving, the oldest stalled first; and one user's bodies past that
// user's part of the /mcp share end among themselves, never another user's.

#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/raw_connection.hpp"

namespace {

using velmora::testing::RawConnection;
using velmora::testing::scaled;
using velmora::testing::wait_until_read;
using namespace std::chrono_literals;

constexpr std::string_view kHubToken = velmora::testing::kFrontDoorHubToken;
constexpr std::size_t kMiB = 1024 * 1024;

struct McpFairBoundsBodies : velmora::testing::McpFrontDoor {};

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
// sends four /mcp bodies of 40 MiB at once, far past that user's part of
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
  constexpr std::size_t kHogBody = 40 * kMiB;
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

}  // namespace
