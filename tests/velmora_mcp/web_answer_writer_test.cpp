// How the service writes answers to clients that take them slowly, or not
// at all: a client that takes nothing makes its connection quiet for the
// cap, and after longer ends its answer; one that keeps taking bytes gets
// the whole answer, however long that takes.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/raw_connection.hpp"
#include "support/tcp_states.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::testing::RawConnection;

// Far more than the socket buffers of both ends hold.
constexpr std::size_t kLargeAnswer = 32 * 1024 * 1024;

RouterOptions large_answer_routes() {
  RouterOptions o;
  o.routes.push_back({http::verb::get, "/large", [](const HttpRequest&) {
                        return text_response(http::status::ok, std::string(kLargeAnswer, 'x'));
                      }});
  o.routes.push_back({http::verb::get, "/small",
                      [](const HttpRequest&) { return text_response(http::status::ok, "small"); }});
  o.gate = admit_without_bearer_check();
  o.new_server = [] { return nullptr; };
  return o;
}

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Reads at most `most` bytes, waiting up to `timeout` for the first; 0 at
// the end of the connection or when nothing came.
std::size_t read_some(int fd, std::size_t most, std::chrono::milliseconds timeout) {
  static thread_local std::string buffer(4 * 1024 * 1024, '\0');
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  const auto n = ::recv(fd, buffer.data(), std::min(most, buffer.size()), 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The service's connections at `port` that it closed with bytes still on
// their way (FIN_WAIT1) reach `count` within `timeout`.
bool closed_with_bytes_unsent(int port, int count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (velmora::testing::connections_in_state(port, "04") < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The answer is ended once its client has taken nothing for the bound of
// no progress; a client that reads slowly but steadily gets all of it,
// though that takes several times that bound.
TEST(AnswerWriter, EndsAnAnswerNoOneTakesAndFinishesOneTakenSlowly) {
  ServiceOptions options;
  options.write_quiet_after = 100ms;
  options.write_timeout = 500ms;
  testing::TestService service(large_answer_routes(), options);

  RawConnection stalled(service.port());
  ASSERT_TRUE(stalled.send(get("/large")));
  const auto asked = Clock::now();
  // Within a few times its bound, not after the old minute for the whole
  // answer.
  EXPECT_TRUE(closed_with_bytes_unsent(service.port(), 1, 5s));
  const auto ended = Clock::now() - asked;
  EXPECT_GE(ended, 500ms);
  const auto rest = stalled.read_until_close(10s);
  EXPECT_TRUE(rest.closed);
  EXPECT_LT(rest.bytes.size(), kLargeAnswer);

  RawConnection slow(service.port());
  ASSERT_TRUE(slow.send(get("/large")));
  const auto started = Clock::now();
  std::size_t received = 0;
  const auto deadline = started + 60s;
  // A head, then the body: its client takes at most 1 MiB every 40 ms.
  while (received < kLargeAnswer && Clock::now() < deadline) {
    const std::size_t n = read_some(slow.fd(), 1024 * 1024, 2s);
    if (n == 0) break;
    received += n;
    std::this_thread::sleep_for(40ms);
  }
  const auto took = Clock::now() - started;
  EXPECT_GT(received, kLargeAnswer) << "the answer was cut after "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                    << " ms";
  EXPECT_GT(took, 2 * options.write_timeout);
}

// Two connections at a cap of two whose clients never take their answers:
// once they have taken nothing for a while they are quiet, and a newcomer
// is admitted in place of one of them.
TEST(AnswerWriter, AnAnswerNoOneTakesLeavesRoomAtTheCap) {
  ServiceOptions options;
  options.max_connections = 2;
  options.write_quiet_after = 100ms;
  testing::TestService service(large_answer_routes(), options);
  RawConnection first(service.port());
  RawConnection second(service.port());
  ASSERT_TRUE(first.send(get("/large")));
  ASSERT_TRUE(second.send(get("/large")));
  velmora::testing::wait_until_read(service.port());

  // Each attempt waits for its answer: refused ones end at once.
  std::string answer;
  const auto deadline = Clock::now() + 5s;
  while (answer.empty() && Clock::now() < deadline) {
    RawConnection newcomer(service.port());
    newcomer.send(get("/small"));
    answer = newcomer.read_until("small", 2s);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

}  // namespace
}  // namespace velmora_mcp::web
