// `vel mcp serve`'s ledger of request memory against clients that would
// fill it: a message whose parsed values would take far more than its text
// is refused before it is parsed; all users' calls together stay within the
// service's total; what calls whose answers no client takes hold stays
// within their user's part, and they wait rather than fail; and the memory
// a large message or answer took goes back to the system after it.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "support/sanitized_build.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::RawConnection;
using velmora::testing::resident_bytes;
using velmora::testing::scaled;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kBusy = "the server is short of memory for this call; try again later";
constexpr std::string_view kNeverFits =
    "the call needs more memory than one user's calls may hold; nothing was created or changed";

struct McpFairBoundsLedger : velmora::testing::McpFrontDoorGatedUser {
  void TearDown() override { set_gate(true); }

  void set_gate(bool open) { gate->set(open, true); }
  int arrived() { return gate->arrived(); }

  // A tools/call of get_current_user whose argument the tool ignores: its
  // text is `arguments`.
  static std::string call_with(int id, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"get_current_user","arguments":)" + arguments + "}}";
  }
  // The same, about `bytes` long, padded with one string.
  static std::string padded_call(int id, std::size_t bytes) {
    const std::string frame = call_with(id, R"({"pad":""})");
    return call_with(id, R"({"pad":")" + std::string(bytes - frame.size(), 'p') + R"("})");
  }

  // Sends `body` to /mcp on `conn` and reads its stream's head.
  std::string send_call(RawConnection& conn, const std::string& bearer, const std::string& session,
                        const std::string& body) {
    EXPECT_TRUE(
        conn.send(mcp_head(bearer, session, "Content-Length: " + std::to_string(body.size())) + body));
    return conn.read_until("\r\n\r\n", scaled(20s));
  }

  // The service's resident memory once it has stopped changing by more
  // than a few MiB a second.
  std::size_t steady_resident(pid_t pid) {
    const auto deadline = Clock::now() + scaled(30s);
    std::size_t now = resident_bytes(pid);
    for (;;) {
      std::this_thread::sleep_for(1s);
      const std::size_t last = std::exchange(now, resident_bytes(pid));
      if ((now > last ? now - last : last - now) < 4 * kMiB || Clock::now() > deadline) return now;
    }
  }

  // Waits until the service's resident memory is at most `bound`; what it
  // is then.
  std::size_t settled_resident(pid_t pid, std::size_t bound) {
    const auto deadline = Clock::now() + scaled(10s);
    std::size_t now = resident_bytes(pid);
    while (now > bound && Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      now = resident_bytes(pid);
    }
    return now;
  }
};

// One user sends, one after the other, four tool calls of 34 MiB whose
// argument is an array of empty objects: parsed, each would take more than
// a GiB, far past a user's part. Each is refused before it is parsed, with
// an error that says it can never fit (not one that asks to try again
// later), and the service's memory, at its peak too, stays near where it
// was; without a session it gets 413. A call of that size carrying one
// string (an upload) is still answered.
TEST_F(McpFairBoundsLedger, AMessageOfManySmallValuesIsRefusedBeforeItIsParsed) {
  const std::string ann = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  auto vel = start(serve_options());
  const std::string session = initialize(ann);
  const std::size_t before = resident_bytes(vel->pid());
  const std::size_t peak_before = velmora::testing::status_bytes(vel->pid(), "VmHWM");

  std::string rows = "[";
  while (rows.size() < 34 * kMiB) rows += "{},";
  rows.back() = ']';
  const std::string small_values = call_with(7, R"({"rows":)" + rows + "}");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    RawConnection conn(port);
    const auto sent_at = Clock::now();
    std::string answer = send_call(conn, ann, session, small_values);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
    if (answer.find(kNeverFits) == std::string::npos) answer += conn.read_until(kNeverFits, scaled(20s));
    const auto took = Clock::now() - sent_at;
    EXPECT_NE(answer.find(kNeverFits), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(answer.find(kBusy), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find(R"("id":7)"), std::string::npos) << answer.substr(0, 300);
    std::cerr << "refused after " << std::chrono::duration<double>(took).count() << " s\n";
    const std::size_t after = resident_bytes(vel->pid());
    std::cerr << "resident after round " << round << ": " << after / kMiB << " MiB (from " << before / kMiB
              << " MiB)\n";
    // A sanitizer's allocator and shadow memory multiply what the service
    // holds: the bound speaks of a plain build.
    if (!velmora::testing::kSanitizedBuild) {
      EXPECT_LT(settled_resident(vel->pid(), before + 96 * kMiB), before + 96 * kMiB) << "resident memory";
    }
  }

  // The peak: a parse would have taken a GiB for a moment, however soon
  // it was given back; the body's text and its pieces take 80 MiB.
  const std::size_t peak = velmora::testing::status_bytes(vel->pid(), "VmHWM");
  std::cerr << "peak resident " << peak / kMiB << " MiB (from " << peak_before / kMiB << " MiB)\n";
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LT(peak, peak_before + 128 * kMiB) << "peak resident memory";
  }

  {
    RawConnection conn(port);
    std::string answer = send_call(conn, ann, "", small_values);
    if (answer.find("may hold") == std::string::npos) answer += conn.read_until("may hold", scaled(20s));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 300);
    EXPECT_NE(answer.find("The message needs more memory to read than one user's requests may hold"),
              std::string::npos)
        << answer.substr(0, 300);
    EXPECT_EQ(answer.find("Retry-After"), std::string::npos) << answer.substr(0, 300);
  }

  RawConnection upload(port);
  std::string answer = send_call(upload, ann, session, padded_call(8, 34 * kMiB));
  if (answer.find("\"result\"") == std::string::npos) answer += upload.read_until("\"result\"", scaled(20s));
  EXPECT_NE(answer.find(R"("isError":false)"), std::string::npos) << answer.substr(0, 300);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// Sixteen users each keep five tool calls of 8 MB waiting on the tracker:
// all together they keep at most the service's total and each user's
// floor, the calls past it are refused at once with the error of a full
// queue, and the service's memory grows by little more than that.
TEST_F(McpFairBoundsLedger, AllUsersCallsTogetherStayWithinTheTotal) {
  constexpr int kUsers = 16;
  constexpr int kCallsEach = 5;
  constexpr std::size_t kCallBytes = 8'000'000;
  constexpr std::size_t kTotal = 256 * kMiB + kUsers * 8 * kMiB;
  struct User {
    std::string bearer;
    std::string session;
  };
  std::vector<User> users;
  for (int i = 0; i < kUsers; ++i) {
    const std::string token = "hub-token-of-user-" + std::to_string(i);
    tracker.add_token(token);
    users.push_back({seed("user" + std::to_string(i), token), ""});
  }
  auto options = serve_options();
  // Large blocks go back to the system once freed, so that the resident
  // size tells what the service keeps, not what the allocator kept of the
  // bodies it has read and parsed.
  options.env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072";
  auto vel = start(options);
  for (auto& user : users) user.session = initialize(user.bearer);
  const std::size_t before = resident_bytes(vel->pid());
  set_gate(false);

  std::vector<RawConnection> calls;
  calls.reserve(kUsers * kCallsEach);
  std::vector<std::string> answers;
  const std::string body = padded_call(100, kCallBytes);
  for (const auto& user : users) {
    for (int i = 0; i < kCallsEach; ++i) {
      answers.push_back(send_call(calls.emplace_back(port), user.bearer, user.session, body));
      ASSERT_TRUE(answers.back().starts_with("HTTP/1.1 200 ")) << answers.back().substr(0, 300);
    }
  }
  // Every call either runs (the service logs its start) or is refused:
  // each is waited for until it has done one or the other, however long a
  // busy machine takes to read and refuse it. (The tracker's count of
  // arrivals is no measure: on a busy machine a call that waits there past
  // the request's time limit is sent again.)
  const auto started = [&vel] {
    std::istringstream log(vel->err());
    int n = 0;
    for (std::string line; std::getline(log, line);) {
      n += line.find("name=get_current_user") != std::string::npos &&
                   line.find("tool call started") != std::string::npos
               ? 1
               : 0;
    }
    return n;
  };
  int refused = 0;
  std::vector<bool> was_refused(calls.size(), false);
  const auto deadline = Clock::now() + scaled(60s);
  while (Clock::now() < deadline) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (was_refused[i]) continue;
      answers[i] += calls[i].read_available();
      if (answers[i].find(kBusy) != std::string::npos) {
        was_refused[i] = true;
        ++refused;
      }
    }
    if (started() + refused >= kUsers * kCallsEach) break;
    std::this_thread::sleep_for(20ms);
  }
  const int kept = kUsers * kCallsEach - refused;
  EXPECT_EQ(started(), kept);
  EXPECT_LE(static_cast<std::size_t>(kept) * kCallBytes, kTotal) << kept << " calls kept";
  EXPECT_GE(kept, 24) << "calls kept";
  const std::size_t during = resident_bytes(vel->pid());
  const std::size_t grown = during > before ? during - before : 0;
  std::cerr << kept << " calls kept; resident grew by " << grown / kMiB << " MiB\n";
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LT(grown, kTotal + 96 * kMiB) << "resident memory grew by " << grown / kMiB << " MiB";
  }
  set_gate(true);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// One user asks for a 16 MiB issue from 40 connections that read nothing of
// their answers: what the calls hold (the tracker's answers, the tools'
// texts, the answers waiting for their clients) stays within the user's
// part, calls past it wait for room rather than being refused, and once
// the clients read, the calls are answered: none that reached the tracker
// is told to try again. Once the clients have gone the memory goes back to
// the system.
TEST_F(McpFairBoundsLedger, AnswersNoOneTakesStayWithinTheirUsersPart) {
  // A sanitizer's build takes several times as long for each answer, and
  // the tracker's 10 seconds are real time: there, 24 asks of a 4 MiB
  // issue still ask for more than the part holds.
  constexpr int kAskers = velmora::testing::kSanitizedBuild ? 24 : 40;
  constexpr std::size_t kIssueBytes = (velmora::testing::kSanitizedBuild ? 4 : 16) * kMiB;
  constexpr std::size_t kPart = 96 * kMiB;
  const std::string ann = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  const std::string issue = tracker.with_state(
      [](auto& state) { return state.add_issue("DEMO", "Large", std::string(kIssueBytes, 'd')); });
  auto vel = start(serve_options());
  const std::string session = initialize(ann);
  const std::size_t before = resident_bytes(vel->pid());

  const std::string body = tool_call(5, "get_issue", {{"issue_id", issue}}).dump();
  std::vector<RawConnection> askers;
  askers.reserve(kAskers);
  std::vector<std::string> answers(kAskers);
  for (int i = 0; i < kAskers; ++i) {
    answers[i] = send_call(askers.emplace_back(port, 4096), ann, session, body);
    ASSERT_TRUE(answers[i].starts_with("HTTP/1.1 200 ")) << answers[i].substr(0, 300);
  }
  // The calls run until their answers fill the part; then what stays is
  // what they hold while their clients take nothing.
  const std::size_t during = steady_resident(vel->pid());
  const std::size_t grown = during > before ? during - before : 0;
  const auto issue_path = "/api/issues/" + issue;
  std::cerr << "resident grew by " << grown / kMiB << " MiB with answers untaken; "
            << tracker.requests("GET", issue_path).size() << " calls reached the tracker\n";
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LT(grown, kPart + 64 * kMiB) << "resident memory grew by " << grown / kMiB << " MiB";
  }

  // The clients read, all at once: every call is answered with the issue.
  const auto deadline = Clock::now() + scaled(180s);
  std::vector<bool> ended(kAskers, false);
  int open = kAskers;
  // Only the ends of answers are looked at: the rest is the issue, of which
  // an answer keeps its first bytes and its last 1 KiB.
  constexpr std::size_t kKept = 1024;
  std::vector<std::string> tails(kAskers);
  while (open > 0 && Clock::now() < deadline) {
    bool read = false;
    for (int i = 0; i < kAskers; ++i) {
      if (ended[i]) continue;
      const std::string more = askers[i].read_available();
      if (more.empty()) continue;
      read = true;
      if (answers[i].size() < kKept) answers[i] += more.substr(0, kKept - answers[i].size());
      tails[i] += more;
      if (tails[i].size() > 2 * kKept) tails[i].erase(0, tails[i].size() - kKept);
      if (tails[i].find("0\r\n\r\n") != std::string::npos) {
        ended[i] = true;
        --open;
        answers[i] += tails[i];
      }
    }
    // The small windows are read as fast as the service fills them.
    if (!read) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(open, 0) << "answers never ended";
  // None is told to try again, and none fails: each call reached the
  // tracker once and brings the issue. A call that waited for room half-way
  // through the tracker's answer does not count the wait against the
  // tracker's time limit.
  int results = 0;
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.find(kBusy), std::string::npos) << answer.substr(0, 600);
    if (answer.find(R"("isError":false)") != std::string::npos) {
      ++results;
    } else {
      ADD_FAILURE() << answer.substr(0, 600);
    }
  }
  std::cerr << results << " of " << kAskers << " answered with the issue\n";
  EXPECT_EQ(tracker.requests("GET", issue_path).size(), static_cast<std::size_t>(kAskers));

  askers.clear();
  const std::size_t after = settled_resident(vel->pid(), before + 64 * kMiB);
  std::cerr << "resident after the askers went " << after / kMiB << " MiB (from " << before / kMiB
            << " MiB)\n";
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LE(after, before + 64 * kMiB) << "resident memory after the askers went";
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// 48 users each add a comment of 1.9 MB, all at once, then each reads an
// article of 1.9 MB, all at once: legitimate large calls, every one
// answered. Then each asks for an issue whose id is 1.9 MB long, which is
// refused. Within 30 s of the last answer the service's resident memory is
// back within 100 MiB of where it was before the crowd: nothing keeps what
// a call took (the allocator kept the large blocks of messages and answers
// at the top of its heaps until they were mapped apart).
TEST_F(McpFairBoundsLedger, MemoryComesBackAfterACrowdOfLargeCalls) {
  constexpr int kUsers = 48;
  constexpr std::size_t kTextBytes = 1'900'000;
  constexpr std::size_t kGivenBack = 100 * kMiB;
  std::vector<std::pair<std::string, std::string>> users;  // bearer, session
  for (int i = 0; i < kUsers; ++i) {
    const std::string token = "hub-token-of-user-" + std::to_string(i);
    tracker.add_token(token);
    users.emplace_back(seed("user" + std::to_string(i), token), "");
  }
  const auto [issue, article] = tracker.with_state([&](auto& state) {
    return std::pair{state.add_issue("DEMO", "Target", "Comments come here"),
                     state.add_article(state.add_project("DOCS"), "Handbook", std::string(kTextBytes, 'h'))};
  });
  auto vel = start(serve_options());
  for (auto& [bearer, session] : users) session = initialize(bearer);
  const std::size_t idle = steady_resident(vel->pid());

  const auto call = [](const char* tool, Json arguments) {
    return tool_call(9, tool, std::move(arguments)).dump();
  };
  const std::pair<std::string, bool> rounds[] = {
      {call("add_comment", {{"issue_id", issue}, {"text", std::string(kTextBytes, 'c')}}), true},
      {call("get_article", {{"id", article}}), true},
      {call("get_issue", {{"issue_id", std::string(kTextBytes, ' ')}}), false},
  };
  // A safety net only, well past what the crowd takes on two busy cores
  // (about 20 s), and within the test's own time limit.
  const auto give_up = Clock::now() + scaled(240s);
  for (const auto& [body, succeeds] : rounds) {
    std::vector<RawConnection> conns;
    conns.reserve(kUsers);
    std::vector<std::string> heads;
    for (const auto& [bearer, session] : users) {
      heads.push_back(send_call(conns.emplace_back(port), bearer, session, body));
      ASSERT_TRUE(heads.back().starts_with("HTTP/1.1 200 ")) << heads.back().substr(0, 300);
    }
    // One thread reads every answer as it comes; of each, its first bytes
    // and its end are kept. What came with its head counts: a quick answer
    // (an error) may have come whole with it. The thread waits on the
    // connections, not on the clock: each wait ends when one of them has
    // bytes or closes, however slowly a busy machine answers. Only a crowd
    // in which nothing moves for a minute, or that never ends, fails here.
    constexpr std::size_t kKept = 1024;
    std::vector<std::string> starts(kUsers);
    std::vector<std::string> tails(kUsers);
    std::vector<bool> ended(kUsers, false);
    std::vector<bool> cut_short(kUsers, false);
    int open = kUsers;
    const auto take = [&](int i, const std::string& bytes, bool closed) {
      if (starts[i].size() < kKept) starts[i] += bytes.substr(0, kKept - starts[i].size());
      tails[i] += bytes;
      if (tails[i].size() > 2 * kKept) tails[i].erase(0, tails[i].size() - kKept);
      const bool whole = tails[i].find("0\r\n\r\n") != std::string::npos;
      if (whole || closed) {
        ended[i] = true;
        cut_short[i] = !whole;
        --open;
      }
    };
    for (int i = 0; i < kUsers; ++i) take(i, heads[i], false);
    const auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(60s));
    bool moving = true;
    while (open > 0 && moving && Clock::now() < give_up) {
      std::vector<pollfd> waits;
      std::vector<int> of;
      for (int i = 0; i < kUsers; ++i) {
        if (ended[i]) continue;
        waits.push_back(pollfd{conns[i].fd(), POLLIN, 0});
        of.push_back(i);
      }
      const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(stalled.count()));
      if (ready < 0 && errno == EINTR) continue;
      moving = ready > 0;
      for (std::size_t w = 0; moving && w < waits.size(); ++w) {
        if (waits[w].revents == 0) continue;
        const auto more = conns[of[w]].read_ready();
        take(of[w], more.bytes, more.closed);
      }
    }
    ASSERT_EQ(open, 0) << (moving ? "answers never ended" : "answers stopped coming");
    for (int i = 0; i < kUsers; ++i) {
      EXPECT_FALSE(cut_short[i]) << "a connection closed before its answer ended: "
                                 << starts[i].substr(0, 600);
    }
    for (int i = 0; succeeds && i < kUsers; ++i) {
      EXPECT_NE((starts[i] + tails[i]).find(R"("isError":false)"), std::string::npos)
          << starts[i].substr(0, 600) << " ... "
          << tails[i].substr(tails[i].size() > 600 ? tails[i].size() - 600 : 0);
    }
  }
  const std::size_t peak = velmora::testing::status_bytes(vel->pid(), "VmHWM");
  const auto answered = Clock::now();
  std::size_t after = resident_bytes(vel->pid());
  while (after > idle + kGivenBack && Clock::now() < answered + 30s) {
    std::this_thread::sleep_for(250ms);
    after = resident_bytes(vel->pid());
  }
  std::cerr << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB, "
            << std::chrono::duration<double>(Clock::now() - answered).count() << " s after the last answer "
            << after / kMiB << " MiB\n";
  // A sanitizer's allocator keeps what is freed in quarantine: the bound
  // speaks of a plain build.
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LE(after, idle + kGivenBack) << "resident memory 30 s after the crowd";
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
