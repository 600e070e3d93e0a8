// `vel mcp serve` under an anonymous crowd: the memory each connection
// holds while its client stalls, what is left once the crowd has gone, and
// the log lines its refusals write.

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"

namespace {

using velmora::testing::http_send;
using velmora::testing::raise_own_open_files;
using velmora::testing::RawConnection;
using velmora::testing::resident_bytes;
using velmora::testing::scaled;
using velmora::testing::wait_until_read;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

struct McpFairBoundsMemory : velmora::testing::McpFrontDoor {
  // A registration whose head is nearly as long as a head may be, with the
  // first byte of its body.
  std::string stalled_registration() const {
    std::string head = announced("/register", 1000);
    head.insert(head.size() - 2, "X-Pad: " + std::string(8000 - head.size(), 'p') + "\r\n");
    return head + "{";
  }
};

// 3,000 anonymous connections each send a head of nearly 8 KiB and one
// byte of a registration, then stall: each costs the service one copy of
// its head and a few KiB more (the connection, its coroutine frames, what
// of the body came), and once they have gone the service's resident
// memory comes back near where it was.
TEST_F(McpFairBoundsMemory, AStalledCrowdTakesLittleAndGivesItBack) {
  if (!raise_own_open_files(8'000)) GTEST_SKIP() << "this test needs 8,000 open files";
  constexpr std::size_t kCrowd = 3'000;
  auto options = serve_options();
  options.open_files_soft_limit = 8'000;
  options.open_files_hard_limit = 8'000;
  auto vel = start(options);
  ASSERT_EQ(http_send({"GET", origin() + "/healthz"}).status, 200);
  const std::size_t before = resident_bytes(vel->pid());

  const std::string request = stalled_registration();
  ASSERT_LT(request.size(), 8 * kKiB);
  {
    std::vector<RawConnection> crowd;
    crowd.reserve(kCrowd);
    for (std::size_t i = 0; i < kCrowd; ++i) ASSERT_TRUE(crowd.emplace_back(port).send(request));
    wait_until_read(port);
    // A round trip after the crowd's bytes: the service has taken them in.
    ASSERT_EQ(http_send({"GET", origin() + "/healthz"}).status, 200);
    const std::size_t during = resident_bytes(vel->pid());
    const std::size_t each = during > before ? (during - before) / kCrowd : 0;
    std::cerr << "resident before " << before / kMiB << " MiB, with the crowd " << during / kMiB
              << " MiB: " << each << " bytes per connection\n";
    // A sanitizer's allocator and shadow memory multiply what the service
    // holds, and keep what it frees: the bounds speak of a plain build.
    if (!velmora::testing::kSanitizedBuild) {
      EXPECT_LT(each, 20 * kKiB) << "bytes per stalled connection";
    }
  }

  // The crowd has gone once the service has closed every connection; then
  // its memory returns within a few MiB.
  const std::size_t bound = before + 16 * kMiB;
  const auto deadline = Clock::now() + scaled(20s);
  std::size_t after = resident_bytes(vel->pid());
  while (!velmora::testing::kSanitizedBuild && after > bound && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(http_send({"GET", origin() + "/healthz"}).status, 200);
    after = resident_bytes(vel->pid());
  }
  std::cerr << "resident after the crowd " << after / kMiB << " MiB\n";
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LE(after, bound) << "resident memory after the crowd, from " << before / kMiB << " MiB";
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// 2,000 requests for pages that do not exist, on one connection, then one
// that does: the 404s write a line at once and then one a second with
// their count, not a line each; the answer that succeeded has its own.
// Within a second of the last 404, every one of them is accounted for,
// the last second's too, though no 404 follows it.
TEST_F(McpFairBoundsMemory, RepeatedRefusalsAreLoggedOnceASecond) {
  constexpr std::size_t kCrowd = 2'000;
  auto vel = start(serve_options());
  velmora::testing::HttpClient client;
  const auto start_at = Clock::now();
  for (std::size_t i = 0; i < kCrowd; ++i) {
    ASSERT_EQ(client.send({"GET", origin() + "/missing-" + std::to_string(i)}).status, 404);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_at).count();
  ASSERT_EQ(client.send({"GET", origin() + "/.well-known/oauth-authorization-server"}).status, 200);
  ASSERT_TRUE(vel->wait_for_stderr("status=200", 10s)) << vel->err();

  const std::string log = vel->err();
  const std::size_t refusals = count_of(log, "status=404");
  EXPECT_GE(refusals, 1u) << log;
  EXPECT_LE(refusals, static_cast<std::size_t>(seconds) + 2) << log.substr(0, 2'000);
  EXPECT_EQ(count_of(log, "status=200"), 1u);

  // Each line of a 404 stands for itself and the `repeated` before it.
  auto accounted = [](const std::string& text) {
    std::size_t total = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("status=404") == std::string::npos) continue;
      total += 1;
      if (auto at = line.find("repeated="); at != std::string::npos) {
        total += std::stoul(line.substr(at + std::string_view("repeated=").size()));
      }
    }
    return total;
  };
  const auto deadline = Clock::now() + 3s;
  while (accounted(vel->err()) < kCrowd && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accounted(vel->err()), kCrowd) << vel->err().substr(0, 2'000);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
