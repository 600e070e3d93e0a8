// `vel mcp serve` given tool arguments far past what they mean: an ID or a
// query of megabytes. Each is refused as invalid params as soon as its
// message is read, the tracker hears nothing, and neither the service's
// memory nor its answer nor its log grows with the argument; a crowd of
// such calls stays within the bound the deployment guide states.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/http_service.hpp"
#include "velmora_mcp/web/server/memory_bound.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::answer_to;
using velmora::testing::raise_own_open_files;
using velmora::testing::RawConnection;
using velmora::testing::resident_bytes;
using velmora::testing::scaled;
using velmora::testing::status_bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Starts the process's peak resident memory (VmHWM) again from what it
// holds now.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}
std::size_t peak_bytes(pid_t pid) {
  return status_bytes(pid, "VmHWM");
}

struct McpFairBoundsArguments : velmora::testing::McpFrontDoor {};

// One signed-in user sends, in turn, a 12.4 MiB message whose one argument
// is 13,000,000 spaces, to the four tools whose argument goes into a URL.
TEST_F(McpFairBoundsArguments, AnArgumentOfMegabytesIsRefusedAtOnceAndCostsLittle) {
  constexpr std::size_t kSpaces = 13'000'000;
  struct Case {
    const char* tool;
    const char* key;
    std::size_t bound;
    Json others;
  } cases[] = {
      {"get_issue", "issue_id", 256, Json::object()},
      {"search_issues", "query", 384, Json::object()},
      {"add_comment", "issue_id", 256, Json{{"text", "hello"}}},
      {"get_article", "id", 256, Json::object()},
  };
  const std::string bearer = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  auto vel = start(serve_options());
  const std::string session = initialize(bearer);
  const std::string spaces(kSpaces, ' ');
  int id = 2;
  for (const auto& c : cases) {
    Json arguments = c.others;
    arguments[c.key] = spaces;
    auto request = post(bearer, tool_call(id++, c.tool, std::move(arguments)), session);
    tracker.clear_requests();
    const std::size_t log_before = vel->err().size();
    const std::size_t resident_before = resident_bytes(vel->pid());
    reset_peak(vel->pid());
    Clock::duration took{};
    const auto answer = velmora::testing::timed(took, [&] { return answer_to(request); });
    const std::size_t grown = peak_bytes(vel->pid()) - std::min(peak_bytes(vel->pid()), resident_before);
    // The log's lines of this call are written before its answer.
    const std::size_t logged = vel->err().size() - log_before;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::cerr << c.tool << " " << c.key << ": answered in " << ms << " ms, " << answer.body.size()
              << " bytes of answer, " << logged << " bytes of log, resident memory grew by " << grown / kKiB
              << " KiB at its peak\n";

    ASSERT_EQ(answer.status, 200) << c.tool << ": " << answer.body.substr(0, 300);
    EXPECT_LT(answer.body.size(), 64 * kKiB) << c.tool;
    EXPECT_LT(logged, 64 * kKiB) << c.tool;
    const auto messages = messages_of(answer);
    ASSERT_EQ(messages.size(), 1u) << c.tool << ": " << answer.body.substr(0, 300);
    EXPECT_EQ(messages[0]["error"]["code"], -32602) << c.tool << ": " << answer.body.substr(0, 300);
    EXPECT_EQ(messages[0]["error"]["message"], "`" + std::string(c.key) + "` is longer than " +
                                                   std::to_string(c.bound) + " characters (" +
                                                   std::to_string(kSpaces) + " bytes)");
    EXPECT_TRUE(tracker.requests().empty()) << c.tool << " reached the tracker";
    // Reading 12.4 MiB on a busy machine of two cores takes a while; the
    // work a call used to do with it took ten seconds.
    EXPECT_LT(took, scaled(2s)) << c.tool;
    if (!velmora::testing::kSanitizedBuild) {
      EXPECT_LT(grown, velmora_mcp::web::kHeldRequestBytesPerUser) << c.tool << ": more than one user's part";
    }
  }
  // The user's next ordinary call is answered.
  auto next = answer_to(post(bearer, tool_call(99, "get_current_user"), session));
  const auto messages = messages_of(next);
  ASSERT_EQ(messages.size(), 1u) << next.body.substr(0, 300);
  EXPECT_EQ(messages[0]["result"]["isError"], false) << next.body.substr(0, 300);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// 48 signed-in users each send one call whose ID is 1.9 MB of spaces, all at once,
// from one polling thread: every call is refused as invalid params, the
// tracker hears nothing, and the service's peak stays within the bound the
// guide states for that many users.
TEST_F(McpFairBoundsArguments, ACrowdOfLongIdsStaysWithinTheStatedBound) {
  constexpr std::size_t kUsers = 48;
  constexpr std::size_t kIdBytes = 1'900'000;
  if (!raise_own_open_files(1'024)) GTEST_SKIP() << "this test needs 1,024 open files";
  std::vector<std::string> bearers;
  for (std::size_t i = 0; i < kUsers; ++i) {
    bearers.push_back(seed("user" + std::to_string(i), std::string(velmora::testing::kFrontDoorHubToken)));
  }
  auto options = serve_options();
  constexpr unsigned kOpenFiles = 4'096;
  options.open_files_soft_limit = kOpenFiles;
  options.open_files_hard_limit = kOpenFiles;
  const auto files = velmora_mcp::web::plan_open_files(kOpenFiles);
  auto vel = start(options);
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < kUsers; ++i) {
    const std::string session = initialize(bearers[i]);
    // Spaces: each takes three bytes once percent-encoded.
    const std::string body = tool_call(2, "get_issue", Json{{"issue_id", std::string(kIdBytes, ' ')}}).dump();
    requests.push_back(mcp_head(bearers[i], session, "Content-Length: " + std::to_string(body.size())) +
                       body);
  }
  tracker.clear_requests();
  const std::size_t before = resident_bytes(vel->pid());
  reset_peak(vel->pid());

  // One thread drives the crowd: each client writes its request as the
  // service takes it and reads its answer.
  struct Client {
    std::optional<RawConnection> connection;
    std::size_t sent = 0;
    std::string arrived;
    bool answered = false;
  };
  std::vector<Client> clients(kUsers);
  for (auto& client : clients) {
    client.connection.emplace(port);
    const int fd = client.connection->fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // An answer is whole once its body is: by its length, or by the last
  // chunk of an event stream.
  auto complete = [](const std::string& arrived) {
    const auto end = arrived.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = arrived.substr(0, end);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos)
      return arrived.ends_with("\r\n0\r\n\r\n");
    const auto at = head.find("Content-Length: ");
    return at != std::string::npos && arrived.size() >= end + 4 + std::stoul(head.substr(at + 16));
  };
  const auto started = Clock::now();
  Clock::duration slowest{};
  std::size_t answered = 0;
  std::vector<pollfd> polled(kUsers);
  std::string scratch(64 * kKiB, '\0');
  while (answered < kUsers && Clock::now() - started < scaled(60s)) {
    for (std::size_t i = 0; i < kUsers; ++i) {
      const Client& client = clients[i];
      const bool writing = client.sent < requests[i].size();
      polled[i] = {client.answered ? -1 : client.connection->fd(),
                   static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    }
    if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < kUsers; ++i) {
      Client& client = clients[i];
      if (client.answered) continue;
      const int fd = client.connection->fd();
      if ((polled[i].revents & POLLOUT) != 0) {
        const ssize_t n =
            ::send(fd, requests[i].data() + client.sent, requests[i].size() - client.sent, MSG_NOSIGNAL);
        if (n > 0) client.sent += static_cast<std::size_t>(n);
      }
      if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
        if (n > 0) client.arrived.append(scratch.data(), static_cast<std::size_t>(n));
        if (n == 0 || complete(client.arrived)) {
          client.answered = true;
          ++answered;
          slowest = Clock::now() - started;
        }
      }
    }
  }
  const std::size_t peak = peak_bytes(vel->pid());
  const std::size_t grown = peak > before ? peak - before : 0;
  velmora_mcp::web::ServiceLimits served;
  served.tool_threads = files.tool_threads;
  const std::size_t bound = velmora_mcp::web::request_memory_bound(served, files.max_connections, kUsers);
  std::cerr << kUsers << " calls with " << kIdBytes << "-byte ids: " << answered
            << " answered, the last after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms; peak "
            << peak / kMiB << " MiB from " << before / kMiB << " MiB: grown by " << grown / kMiB
            << " MiB of the stated " << bound / kMiB << " MiB\n";

  ASSERT_EQ(answered, kUsers);
  for (const auto& client : clients) {
    const auto body_at = client.arrived.find("\r\n\r\n");
    ASSERT_EQ(client.arrived.rfind("HTTP/1.1 200 ", 0), 0u) << client.arrived.substr(0, 300);
    ASSERT_NE(body_at, std::string::npos);
    // One JSON-RPC message, alone or as an event.
    const std::string body = client.arrived.substr(body_at + 4);
    const Json answer = Json::parse(body.substr(body.find('{'), body.rfind('}') - body.find('{') + 1));
    EXPECT_EQ(answer["error"]["code"], -32602) << client.arrived.substr(0, 300);
  }
  EXPECT_TRUE(tracker.requests().empty()) << "the calls reached the tracker";
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LE(grown, bound) << "peak resident memory past the stated bound";
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
