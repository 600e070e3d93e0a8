// `vel mcp serve` against a crowd that asks and never takes its answers: a
// connection whose answer waits untaken is quiet for the connection cap, as
// one that sends nothing is, so such a crowd cannot refuse newcomers for
// longer than the quiet mark.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "support/tcp_states.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::answer_to;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::http_send;
using velmora::testing::kAnswerBound;
using velmora::testing::raise_own_open_files;
using velmora::testing::RawConnection;
using velmora::testing::scaled;
using velmora::testing::ServiceQueues;
using velmora::testing::timed;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client that pipelines the same GET again and again and reads nothing.
struct Asker {
  RawConnection conn;
  int port = 0;
  std::size_t sent = 0;
  // The service's queues for it when last looked at, and the look before
  // they last changed: the service last read or wrote on it after then.
  ServiceQueues seen{};
  Clock::time_point moved_after{};
  // Since when the service has held both unread requests and untaken
  // answers, with neither changing.
  std::optional<Clock::time_point> stuck_since;
};

// Sends up to `piece` bytes more of the endless run of `request`, as much
// as the socket takes without waiting.
void push(Asker& asker, const std::string& requests, std::size_t request_size, std::size_t piece) {
  const std::size_t from = asker.sent % request_size;
  const auto n = ::send(asker.conn.fd(), requests.data() + from, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) asker.sent += static_cast<std::size_t>(n);
}

struct McpFairBoundsWrites : velmora::testing::McpFrontDoor {};

// At a cap of 64 connections, 64 anonymous connections with a small
// receive window pipeline GETs of the authorization server's metadata
// until the service stops reading them: each has answers waiting that its
// client does not take, and requests the service has not read. Before the
// quiet mark (5 s) they hold the cap; after it, /healthz and a signed-in
// tools/list on new connections are answered.
TEST_F(McpFairBoundsWrites, AnswersNoOneTakesLeaveRoomAtTheCap) {
  constexpr std::size_t kCrowd = 64;  // every connection the cap allows
  if (!raise_own_open_files(4 * kCrowd)) GTEST_SKIP() << "this test needs " << 4 * kCrowd << " open files";
  // The crowd holds the cap only while the service reads and writes at the
  // pace of a plain build: under a sanitizer a connection goes quiet for
  // other reasons before the answers stall, and the test cannot tell.
  if (velmora::testing::kSanitizedBuild) GTEST_SKIP() << "the crowd's timing needs a plain build";
  const std::string ann = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  auto options = serve_options();
  // The service's own descriptors and its tool threads' leave 64 for
  // connections.
  options.open_files_soft_limit = 292;
  options.open_files_hard_limit = 292;
  auto vel = start(options);
  ASSERT_NE(vel->err().find("max_connections=64"), std::string::npos) << vel->err();
  const std::string session = initialize(ann);
  // The connection that initialized is gone before the crowd comes: the
  // crowd alone is at the cap.
  for (const auto until = Clock::now() + scaled(10s); velmora::testing::connections_in_state(port, "01") +
                                                          velmora::testing::connections_in_state(port, "08") >
                                                      0;) {
    ASSERT_LT(Clock::now(), until) << "the service kept a connection open after initializing";
    std::this_thread::sleep_for(20ms);
  }

  const std::string request = "GET /.well-known/oauth-authorization-server HTTP/1.1\r\n" + host() + "\r\n";
  // About 700 requests a piece, whose answers (about 500 bytes each) soon
  // fill what the service's send buffer holds.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string requests;
  while (requests.size() < kPiece + request.size()) requests += request;

  const auto opened = Clock::now();
  std::vector<Asker> crowd;
  crowd.reserve(kCrowd);
  for (std::size_t i = 0; i < kCrowd; ++i) {
    RawConnection conn(port, 4096);
    const int client_port = conn.local_port();
    crowd.push_back({std::move(conn), client_port, 0, {}, opened, std::nullopt});
  }
  // More requests go to a connection whose requests the service has all
  // read. A connection is stuck once the service has held unread requests
  // and unsent answers on it, neither changing, for a while: it neither
  // reads nor writes there, because its answer cannot go out (a busy
  // machine that merely keeps the service slow changes the queues). The
  // kernel grows the service's send buffer step by step (about once a
  // second) while the client's window stays shut, up to its most: the
  // service then writes more, and reads again. Two seconds without a step
  // is the end of them.
  constexpr auto kSettle = 2s;
  std::size_t stuck = 0;
  ServiceQueues last_free{};
  Clock::time_point last_look = opened;
  const auto look = [&](Asker& asker, const std::map<int, ServiceQueues>& queues, Clock::time_point now) {
    const auto at = queues.find(asker.port);
    const ServiceQueues q = at == queues.end() ? ServiceQueues{} : at->second;
    const bool moved = q.unsent != asker.seen.unsent || q.unread != asker.seen.unread;
    if (moved) asker.moved_after = last_look;
    asker.seen = q;
    if (q.unread > 0 && q.unsent > 0) {
      if (moved || !asker.stuck_since) asker.stuck_since = now;
      return now - *asker.stuck_since >= kSettle;
    }
    asker.stuck_since.reset();
    last_free = q;
    return false;
  };
  for (const auto until = Clock::now() + scaled(30s); stuck < kCrowd && Clock::now() < until;) {
    const auto now = Clock::now();
    const auto queues = velmora::testing::service_queues(port);
    stuck = 0;
    for (auto& asker : crowd) {
      if (look(asker, queues, now)) {
        ++stuck;
      } else if (asker.seen.unread == 0) {
        push(asker, requests, request.size(), kPiece);
      }
    }
    last_look = now;
    if (stuck < kCrowd) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(stuck, kCrowd) << "a connection still read: " << last_free.unsent << " bytes unsent, "
                           << last_free.unread << " unread";
  const auto stuck_at = Clock::now();
  const auto filled_in = std::chrono::duration_cast<std::chrono::milliseconds>(stuck_at - opened);

  // Refused while the crowd holds the cap; answered once it has taken
  // nothing for the quiet mark, well before the minute after which an
  // answer no one takes ends.
  ClientResponse health;
  int refused = 0;
  while (Clock::now() < stuck_at + scaled(15s)) {
    health = answer_to({"GET", origin() + "/healthz"});
    if (health.status == 200) break;
    ++refused;
    // A crowd connection the service wrote on again (its send buffer grew)
    // starts its quiet mark anew.
    const auto now = Clock::now();
    const auto queues = velmora::testing::service_queues(port);
    for (auto& asker : crowd) look(asker, queues, now);
    last_look = now;
    std::this_thread::sleep_for(100ms);
  }
  const auto answered_at = Clock::now();
  const auto answered_after = std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - opened);
  RecordProperty("crowd_stuck_after_ms", static_cast<int>(filled_in.count()));
  RecordProperty("healthz_answered_after_ms", static_cast<int>(answered_after.count()));
  EXPECT_EQ(health.status, 200) << health.body << " (refused " << refused << " times)";
  // The service last wrote on the connection that has waited longest after
  // `last_taken`: the crowd held the cap whole until an answer had waited
  // for the quiet mark (5 s), or this test shows nothing.
  const auto last_taken = std::min_element(crowd.begin(), crowd.end(), [](const Asker& a, const Asker& b) {
                            return a.moved_after < b.moved_after;
                          })->moved_after;
  EXPECT_GE(answered_at - last_taken, 5s)
      << "the crowd did not hold the cap (stuck after " << filled_in.count() << " ms, answered after "
      << answered_after.count() << " ms)";

  // A crowd connection whose client's kernel takes a few more bytes is
  // answering again for a moment (the kernel grows its buffers step by
  // step): a connection refused then is opened again, as a client would.
  Clock::duration took{};
  ClientResponse listed;
  int listed_refused = 0;
  for (const auto until = Clock::now() + scaled(5s); Clock::now() < until; ++listed_refused) {
    listed = timed(took, [&] {
      return answer_to(post(ann, Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, session));
    });
    if (listed.status != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(listed.status, 200) << listed.body << " (refused " << listed_refused << " times)";
  EXPECT_LT(took, kAnswerBound) << "tools/list";
  if (listed.status == 200) {
    auto answers = messages_of(listed);
    ASSERT_EQ(answers.size(), 1u) << listed.body;
    EXPECT_FALSE(answers[0]["result"]["tools"].empty()) << listed.body;
  }
  crowd.clear();
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
