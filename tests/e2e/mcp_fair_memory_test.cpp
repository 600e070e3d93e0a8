// `vel mcp serve`'s memory under an anonymous crowd: what each connection
// holds while its client stalls, and what is left once the crowd has gone.

#include <gtest/gtest.h>

#include <signal.h>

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
// byte of a registration, then stall: each costs the service its head (as
// parsed, and as the handlers see it) and little more, and once they have gone the service's resident memory
// comes back near where it was.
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
    EXPECT_LT(each, 36 * kKiB) << "bytes per stalled connection";
  }

  // The crowd has gone once the service has closed every connection; then
  // its memory returns within a few MiB.
  const std::size_t bound = before + 16 * kMiB;
  const auto deadline = Clock::now() + scaled(20s);
  std::size_t after = resident_bytes(vel->pid());
  while (after > bound && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(http_send({"GET", origin() + "/healthz"}).status, 200);
    after = resident_bytes(vel->pid());
  }
  std::cerr << "resident after the crowd " << after / kMiB << " MiB\n";
  EXPECT_LE(after, bound) << "resident memory after the crowd, from " << before / kMiB << " MiB";
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
