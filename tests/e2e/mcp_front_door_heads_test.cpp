// `vel mcp serve` against a crowd of anonymous connections that each send
// most of a request head and stall: what their heads hold counts on the
// part of request memory without a signed-in owner, and past it the heads
// that have gone longest without a byte are closed, so that new requests,
// a signed-in user's among them, are still read and answered.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "velmora_mcp/web/limits.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::answer_to;
using velmora::testing::raise_own_open_files;
using velmora::testing::RawConnection;
using velmora::testing::resident_bytes;
using velmora::testing::scaled;
using velmora::testing::wait_until_read;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// The part of request memory without a signed-in owner.
constexpr std::size_t kAnonymousPart = velmora_mcp::web::kHeldAnonymousBytes;
// Descriptors the service keeps for itself and its tool threads, past
// which its open-file limit is its connection cap.
constexpr std::size_t kServiceKept = 2'256;

// Whether the service has closed the connection.
bool closed_by_service(const RawConnection& conn) {
  pollfd p{conn.fd(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::size_t closed_among(const std::vector<RawConnection>& conns, std::size_t from, std::size_t to) {
  std::size_t closed = 0;
  for (std::size_t i = from; i < to; ++i) closed += closed_by_service(conns[i]) ? 1 : 0;
  return closed;
}

struct McpFrontDoorHeads : velmora::testing::McpFrontDoor {
  // A GET head of nearly the head limit without its end: one long field,
  // or many short ones (the parser's copy of each takes far more than its
  // bytes).
  std::string stalled_head(bool many_fields) const {
    std::string head = "GET /healthz HTTP/1.1\r\n" + host();
    if (many_fields) {
      while (head.size() < 7'900) head += "A: b\r\n";
    } else {
      head += "X-Pad: " + std::string(7'900 - head.size(), 'p') + "\r\n";
    }
    return head;
  }
};

// Crowds whose stalled heads hold more than the anonymous part: 10,000
// heads of one long field (the parser's copy, about 8 KiB each) or 1,800 of
// many short ones (about 100 KiB each), sent in two waves. The service
// grows by at most the anonymous part and what an idle connection holds
// for each, and a margin: a closed head's memory is freed a moment after a
// new head has taken its room. The heads closed are of the first wave
// (those longest without a byte), none of the second; a signed-in user's
// tool call and new anonymous requests are answered.
TEST_F(McpFrontDoorHeads, StalledHeadsPastTheAnonymousPartCloseTheQuietestFirst) {
  struct Crowd {
    std::string_view name;
    bool many_fields;
    std::size_t heads;
  };
  constexpr std::size_t kSilent = 500;
  const Crowd crowds[] = {
      {"heads of many short fields", true, 1'800},
      {"heads of one long field", false, 10'000},
  };
  const std::string ann = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  int crowds_run = 0;
  for (const Crowd& c : crowds) {
    SCOPED_TRACE(std::string(c.name));
    const std::size_t connections = kSilent + c.heads;
    // A crowd the open-file limit does not allow is left out.
    if (!raise_own_open_files(connections + 500)) {
      std::cerr << c.name << ": left out, it needs " << connections + 500 << " open files\n";
      continue;
    }
    ++crowds_run;
    auto options = serve_options();
    // Room for the whole crowd below the connection cap: only the heads'
    // memory closes connections.
    options.open_files_soft_limit = static_cast<unsigned>(connections + kServiceKept + 300);
    options.open_files_hard_limit = options.open_files_soft_limit;
    auto vel = start(options);
    const std::string session = initialize(ann);
    ASSERT_EQ(answer_to({"GET", origin() + "/healthz"}).status, 200);
    const std::size_t before = resident_bytes(vel->pid());

    // What an idle connection holds.
    std::vector<RawConnection> silent;
    silent.reserve(kSilent);
    for (std::size_t i = 0; i < kSilent; ++i) silent.emplace_back(port);
    wait_until_read(port);
    ASSERT_EQ(answer_to({"GET", origin() + "/healthz"}).status, 200);
    const std::size_t idle_total = resident_bytes(vel->pid());
    const std::size_t idle_each = idle_total > before ? (idle_total - before) / kSilent : 0;

    // The first wave, taken in whole, then the second.
    const std::string head = stalled_head(c.many_fields);
    const std::size_t first_wave = c.heads * 3 / 4;
    std::vector<RawConnection> crowd;
    crowd.reserve(c.heads);
    auto send_wave = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) crowd.emplace_back(port).send(head);
      wait_until_read(port);
      ASSERT_EQ(answer_to({"GET", origin() + "/healthz"}).status, 200);
    };
    send_wave(0, first_wave);
    send_wave(first_wave, c.heads);
    const std::size_t during = resident_bytes(vel->pid());

    // New requests find room: a signed-in user's tool call, and anonymous
    // ones.
    auto call = answer_to(post(ann, tool_call(2, "get_current_user"), session));
    auto answers = messages_of(call);
    ASSERT_EQ(answers.size(), 1u) << call.status << " " << call.body.substr(0, 300);
    EXPECT_EQ(answers[0]["result"]["isError"], false) << call.body.substr(0, 300);
    EXPECT_EQ(answer_to({"GET", origin() + "/.well-known/oauth-authorization-server"}).status, 200);

    // The heads closed are the quietest: of the first wave only.
    std::size_t closed = 0;
    for (auto deadline = Clock::now() + scaled(5s); Clock::now() < deadline;) {
      const std::size_t now = closed_among(crowd, 0, c.heads);
      if (now > 0 && now == closed) break;
      closed = now;
      std::this_thread::sleep_for(200ms);
    }
    const std::size_t closed_first = closed_among(crowd, 0, first_wave);
    const std::size_t closed_second = closed_among(crowd, first_wave, c.heads);
    const std::size_t grown = during > before ? during - before : 0;
    std::cerr << c.name << ": " << closed_first << " of the first " << first_wave << " closed, "
              << closed_second << " of the second; an idle connection " << idle_each << " bytes; grown by "
              << grown / kMiB << " MiB for " << connections << " connections, " << grown / connections
              << " bytes each\n";
    EXPECT_GT(closed_first, 0u) << "no head was closed past the anonymous part";
    EXPECT_EQ(closed_second, 0u) << "heads newer than others still open were closed";
    EXPECT_EQ(closed_among(silent, 0, kSilent), 0u) << "an idle connection holding nothing was closed";
    // A sanitizer's allocator and shadow memory multiply what the service
    // holds: the bounds speak of a plain build.
    if (!velmora::testing::kSanitizedBuild) {
      EXPECT_LT(idle_each, 8 * kKiB) << "bytes an idle connection holds";
      EXPECT_LT(grown, kAnonymousPart + connections * idle_each + 48 * kMiB)
          << "grown by " << grown / kMiB << " MiB";
    }
    vel->signal(SIGKILL);
    vel->wait(10s);
  }
  if (crowds_run == 0) GTEST_SKIP() << "the open-file limit allows none of the crowds";
}

}  // namespace
