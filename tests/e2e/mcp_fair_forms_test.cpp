// `vel mcp serve` against a crowd of anonymous forms as large as a body may
// be: forms are read field by field, so what the service holds for them is
// their bodies and little more, and an admin form without a session is
// refused before its body is read.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/browser_session.hpp"
#include "support/raw_connection.hpp"
#include "support/tcp_states.hpp"
#include "velmora_mcp/db/open.hpp"

namespace {

using velmora::testing::answer_to;
using velmora::testing::RawConnection;
using velmora::testing::scaled;
using velmora::testing::status_bytes;
using velmora::testing::wait_until_read;

constexpr std::size_t kMiB = 1024 * 1024;
// As many bodies of the largest size as the share of large anonymous bodies
// holds at once.
constexpr std::size_t kCrowd = 16;
constexpr std::size_t kBody = 4 * kMiB;

struct McpFairBoundsForms : velmora::testing::McpFrontDoor {};

// Sixteen 4 MiB forms of `a&a&...` (two million fields each) at once, to
// /token, to the consent POST and to an admin form with and without an
// administrator's session. Each is answered with its refusal: past 1,000
// fields a form is refused, and an admin form without a session is refused
// before it is read (its fields would get 422). The service's peak memory
// grows by what the bodies take and a small margin; a reader that builds
// every pair first took 958 to 1,833 MiB more.
TEST_F(McpFairBoundsForms, CrowdedLargeFormsAreRefusedWithoutBeingHeldWhole) {
  struct Crowd {
    std::string_view path;
    bool admin_session;
    std::string_view status;  // the head's first line begins with it
    std::string_view answer;  // the body holds it
  };
  const Crowd crowds[] = {
      {"/token", false, "HTTP/1.1 422 ", "Failed to deserialize form body: more than 1000 fields"},
      {"/authorize", false, "HTTP/1.1 422 ", "Failed to deserialize form body: more than 1000 fields"},
      {"/admin/allowlist/add", false, "HTTP/1.1 403 ", "Forbidden: administrator access is required."},
      {"/admin/allowlist/add", true, "HTTP/1.1 422 ",
       "Failed to deserialize form body: more than 1000 fields"},
  };
  std::string body;
  body.reserve(kBody);
  while (body.size() + 2 <= kBody) body += "a&";
  body.resize(kBody, 'a');
  const std::int64_t root = velmora::testing::seed_admin(
      velmora_mcp::db::open("sqlite://" + database.string()), "hub-root", "root@example.com", "Root");
  for (const Crowd& c : crowds) {
    SCOPED_TRACE(std::string(c.path) + (c.admin_session ? " as an administrator" : ""));
    const auto options = serve_options();
    auto vel = start(options);
    ASSERT_EQ(answer_to({"GET", origin() + "/healthz"}).status, 200);
    const std::size_t resting = status_bytes(vel->pid(), "VmRSS");

    std::string head = announced(c.path, kBody);
    if (c.admin_session) {
      const std::string cookie =
          velmora::testing::signed_in_cookie(options.env.at("VELMORA_MCP_SESSION_KEY"), root);
      head.insert(head.size() - 2, "Cookie: vel_mcp_session=" + cookie + "\r\n");
    }
    // Every body but its last byte, then the last bytes together: the
    // crowd's forms are read at once.
    std::vector<RawConnection> crowd;
    crowd.reserve(kCrowd);
    for (std::size_t i = 0; i < kCrowd; ++i) {
      ASSERT_TRUE(crowd.emplace_back(port).send(head + body.substr(0, kBody - 1)));
    }
    wait_until_read(port);
    for (auto& conn : crowd) ASSERT_TRUE(conn.send(body.substr(kBody - 1)));
    std::size_t answered = 0;
    for (auto& conn : crowd) {
      const std::string answer = conn.read_until(c.answer, scaled(std::chrono::seconds(20)));
      EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 200);
      if (answer.starts_with(c.status) && answer.find(c.answer) != std::string::npos) ++answered;
    }
    EXPECT_EQ(answered, kCrowd);

    // A body is held twice for a moment, as its pieces and as the text they
    // are joined into: the bodies alone may take twice their size at once.
    const std::size_t peak = status_bytes(vel->pid(), "VmHWM");
    const std::size_t grown = peak > resting ? peak - resting : 0;
    if (!velmora::testing::kSanitizedBuild) {
      EXPECT_LT(grown, 2 * kCrowd * kBody + 64 * kMiB)
          << "the peak resident size grew by " << grown / kMiB << " MiB for " << kCrowd * kBody / kMiB
          << " MiB of bodies";
    }
    vel->signal(SIGKILL);
    vel->wait(std::chrono::seconds(10));
  }
}

}  // namespace
