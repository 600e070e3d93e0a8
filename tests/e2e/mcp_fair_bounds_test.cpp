// `vel mcp serve` against crowds that each take a shared bound whole: the
// connection cap held by pipelined Hub callbacks, the sign-in queue, the
// share of small bodies filled by anonymous bytes, the /mcp share filled by
// one user, memory committed for lengths only announced, and a request that
// names two hosts. Each bound stays fair to whoever makes progress.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/fake_hub.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/mcp_oauth_client.hpp"
#include "support/raw_connection.hpp"
#include "support/tcp_states.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::answer_to;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::FakeHub;
using velmora::testing::http_send;
using velmora::testing::HttpClient;
using velmora::testing::kAnswerBound;
using velmora::testing::McpOAuthClient;
using velmora::testing::raise_own_open_files;
using velmora::testing::RawConnection;
using velmora::testing::scaled;
using velmora::testing::timed;
using velmora::testing::wait_until_read;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHubToken = velmora::testing::kFrontDoorHubToken;
constexpr std::size_t kMiB = 1024 * 1024;

// The process's data segment, in bytes.
std::size_t data_size(pid_t pid) {
  return velmora::testing::status_bytes(pid, "VmData");
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

struct McpFairBounds : velmora::testing::McpFrontDoor {};

struct McpFairBoundsSignIn : velmora::testing::McpFrontDoorSignIn {
  // Hub's token endpoint as the test sets it: it counts the requests, and
  // each waits until the gate is open (then takes `pause`).
  struct HubGate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = true;
    std::chrono::milliseconds pause{0};
  };
  // Shared with Hub's handler, which may still run once the test is over.
  std::shared_ptr<HubGate> gate = std::make_shared<HubGate>();

  void SetUp() override {
    McpFrontDoorSignIn::SetUp();
    hub.on_token_request([gate = gate] {
      std::chrono::milliseconds pause;
      {
        std::unique_lock lock(gate->mutex);
        ++gate->arrived;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        pause = gate->pause;
      }
      std::this_thread::sleep_for(pause);
    });
  }
  void TearDown() override { set_gate(true); }

  void set_gate(bool open) {
    {
      std::lock_guard lock(gate->mutex);
      gate->open = open;
    }
    gate->changed.notify_all();
  }
  // Waits until Hub has had at least `count` token requests.
  bool wait_for_hub(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(gate->mutex);
    return gate->changed.wait_for(lock, timeout, [&] { return gate->arrived >= count; });
  }
  std::size_t hub_token_requests() { return hub.server().requests("POST", FakeHub::kTokenPath).size(); }

  // Sign-ins started at /login/start, one per callback a crowd will send.
  std::vector<Flow> start_sign_ins(std::size_t count) {
    HttpClient browser;
    std::vector<Flow> flows;
    flows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) flows.push_back(start_sign_in(&browser));
    return flows;
  }

  // The head of the answer to the callback of `flow`, sent again while the
  // sign-in queue is full; "" when the service never took it.
  std::string callback_answer(const Flow& flow, const std::string& code) {
    RawConnection conn(port);
    const auto deadline = Clock::now() + scaled(20s);
    for (;;) {
      conn.send(callback_request(flow, code));
      std::string answer = conn.read_until("\r\n\r\n", scaled(10s));
      if (!answer.starts_with("HTTP/1.1 503 ") || Clock::now() > deadline) return answer;
      conn.read_until("retry later", scaled(10s));
      std::this_thread::sleep_for(50ms);
    }
  }
};

// Anonymous connections fill the cap, each pipelining three Hub callbacks
// (fresh states, bogus codes): 768 of them while Hub takes 100 ms per token
// request; and 40 (as many as run and wait on the sign-in threads) while
// Hub holds every exchange, beside 8 tool calls the tracker holds, so that
// every connection at the cap has a callback running or waiting or a call
// being answered. A callback waiting for its turn does not shield its
// connection, so /healthz and a signed-in tools/list on new connections are
// answered. Once the crowd has gone, its waiting callbacks never reach Hub.
TEST_F(McpFairBoundsSignIn, PipelinedCallbacksLeaveRoomAtTheCap) {
  if (!raise_own_open_files(1'100)) GTEST_SKIP() << "this test needs 1,100 open files";
  constexpr std::size_t kPipelined = 3;
  struct Crowd {
    std::string_view name;
    std::size_t connections;  // every connection the cap allows
    std::uint64_t open_files;
    bool hub_holds;  // else Hub takes 100 ms per exchange
    int at_hub;      // exchanges Hub has had when the probes start
    // Connections that come before the rest, once Hub has had `at_hub`.
    std::size_t first;
    // Tool calls of a signed-in user that the tracker holds, on connections
    // of their own: being answered, they are never closed for the cap.
    std::size_t held_calls;
  };
  const Crowd crowds[] = {
      // The service's own descriptors and its tool threads' leave 768 of
      // 1,232 for connections, and 48 of 272 (the least it starts with).
      {"a crowd past the sign-in queue, Hub slow", 768, 1232, false, 24, 768, 0},
      // The waiting ones come once the sign-in threads are busy: none of
      // them is refused.
      {"every connection's callback running or waiting, Hub holding them", 40, 272, true, 8, 8, 8},
  };
  // The tracker holds the tool calls while the gate is closed.
  auto held = std::make_shared<velmora::testing::Gate>();
  auto open_tracker = [held](bool open) { held->set(open, true); };
  tracker.route("GET", "/api/users/me", [held](const velmora::testing::HttpRequest&) {
    held->pass();
    return velmora::testing::HttpResponse::json(200, Json{{"login", "ann"}, {"name", "Ann"}});
  });
  const std::string ann = seed("ann", std::string(kHubToken));
  for (const Crowd& c : crowds) {
    SCOPED_TRACE(std::string(c.name));
    set_gate(!c.hub_holds);
    gate->pause = c.hub_holds ? 0ms : 100ms;
    auto options = hub_options();
    options.open_files_soft_limit = c.open_files;
    options.open_files_hard_limit = c.open_files;
    auto vel = start(options);
    ASSERT_NE(vel->err().find("max_connections=" + std::to_string(c.connections + c.held_calls)),
              std::string::npos)
        << vel->err();
    const std::string session = initialize(ann);
    const int asked_before = static_cast<int>(hub_token_requests());

    const std::vector<Flow> flows = start_sign_ins(c.connections * kPipelined + 1);
    std::vector<RawConnection> crowd;
    crowd.reserve(c.connections);
    auto send_crowd = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        std::string pipelined;
        for (std::size_t j = 0; j < kPipelined; ++j) {
          pipelined +=
              callback_request(flows[i * kPipelined + j], "bogus-" + std::to_string(i * kPipelined + j));
        }
        crowd.emplace_back(port).send(pipelined);
      }
    };
    send_crowd(0, c.first);
    // The crowd waits for its turn at Hub.
    ASSERT_TRUE(wait_for_hub(asked_before + c.at_hub, 20s));
    send_crowd(c.first, c.connections);
    std::vector<RawConnection> calls;
    struct OpenAtEnd {
      std::function<void(bool)> open;
      ~OpenAtEnd() { open(true); }
    } open_at_end{open_tracker};
    if (c.held_calls > 0) {
      open_tracker(false);
      for (std::size_t i = 0; i < c.held_calls; ++i) {
        const std::string call = tool_call(static_cast<int>(100 + i), "get_current_user").dump();
        calls.emplace_back(port).send(
            mcp_head(ann, session, "Content-Length: " + std::to_string(call.size())) + call);
      }
      ASSERT_TRUE(held->wait_for(static_cast<int>(c.held_calls), 20s))
          << "the tracker has " << held->arrived() << " calls";
    }
    wait_until_read(port);

    Clock::duration took{};
    auto health = timed(took, [&] { return answer_to({"GET", origin() + "/healthz"}); });
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_LT(took, kAnswerBound) << "healthz";
    auto listed = timed(took, [&] {
      return answer_to(post(ann, Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, session));
    });
    EXPECT_LT(took, kAnswerBound) << "tools/list";
    EXPECT_EQ(listed.status, 200) << listed.body;
    if (listed.status == 200) {
      auto answers = messages_of(listed);
      ASSERT_EQ(answers.size(), 1u) << listed.body;
      EXPECT_FALSE(answers[0]["result"]["tools"].empty()) << listed.body;
    }

    // The crowd goes: what it was answered is what Hub may have been asked,
    // and the few exchanges at Hub at that moment.
    std::size_t answered = 0;
    for (auto& conn : crowd) answered += count_of(conn.read_available(), "HTTP/1.1 ");
    crowd.clear();
    calls.clear();
    const std::size_t asked_then = hub_token_requests();
    // Exchanges at Hub then may reach it, and, while Hub holds them, the
    // callbacks pipelined behind them, which their connections go on to
    // before they see their clients gone.
    std::size_t may_reach_hub = c.at_hub;
    if (c.hub_holds) {
      // The service sees the waiting ones go before Hub lets the exchanges
      // end.
      const auto deadline = Clock::now() + 10s;
      while (velmora::testing::connections_in_state(port, "08") > c.at_hub && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      set_gate(true);
      may_reach_hub *= kPipelined;
    }
    // Nothing marks that a callback was dropped, but the queue keeps its
    // order: once a callback sent now has been answered, every callback that
    // waited before it has reached Hub or was dropped.
    const std::string last = callback_answer(flows.back(), "bogus-last");
    EXPECT_FALSE(last.empty());
    EXPECT_FALSE(last.starts_with("HTTP/1.1 503 ")) << last;
    EXPECT_LE(hub_token_requests(), asked_before + answered + may_reach_hub + 1)
        << "answered " << answered << ", asked " << asked_then << " when the crowd went";
    vel->signal(SIGKILL);
    vel->wait(10s);
  }
}

// At a cap of 96 connections, 40 Hub callbacks come first while Hub holds
// every exchange (8 run on the sign-in threads, 32 wait for one), then 56
// connections that send nothing fill the cap. A waiting callback is quiet
// from the moment it waits: for a newcomer, the cap closes a waiting
// callback's connection, not a silent one that came after it, and that
// callback never reaches Hub.
TEST_F(McpFairBoundsSignIn, AtTheCapAWaitingCallbackGoesBeforeNewerSilentConnections) {
  constexpr std::size_t kCallbacks = 40;  // sign-in threads and waiting places
  constexpr std::size_t kSilent = 56;
  set_gate(false);
  auto options = hub_options();
  // The service's own descriptors and its tool threads' leave 96 for
  // connections.
  options.open_files_soft_limit = 336;
  options.open_files_hard_limit = 336;
  auto vel = start(options);
  ASSERT_NE(vel->err().find("max_connections=96"), std::string::npos) << vel->err();
  const std::vector<Flow> flows = start_sign_ins(kCallbacks);
  std::vector<RawConnection> crowd;
  crowd.reserve(kCallbacks + kSilent);
  auto send_callbacks = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      crowd.emplace_back(port).send(callback_request(flows[i], "bogus-" + std::to_string(i)));
    }
  };
  // The waiting ones come once the sign-in threads are busy: none of them
  // is refused.
  send_callbacks(0, 8);
  ASSERT_TRUE(wait_for_hub(8, 20s));
  send_callbacks(8, kCallbacks);
  wait_until_read(port);
  for (std::size_t i = 0; i < kSilent; ++i) crowd.emplace_back(port);
  wait_until_read(port);

  Clock::duration took{};
  auto health = timed(took, [&] { return answer_to({"GET", origin() + "/healthz"}); });
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_LT(took, kAnswerBound) << "healthz";
  std::vector<pollfd> ends;
  for (const auto& conn : crowd) ends.push_back({conn.fd(), POLLIN, 0});
  ASSERT_EQ(::poll(ends.data(), ends.size(), 10'000), 1) << "not one connection was closed for the newcomer";
  const auto closed = std::find_if(ends.begin(), ends.end(), [](const pollfd& p) { return p.revents != 0; });
  ASSERT_LT(closed - ends.begin(), static_cast<std::ptrdiff_t>(kCallbacks))
      << "a silent connection was closed";
  const auto evicted = crowd[static_cast<std::size_t>(closed - ends.begin())].read_until_close(scaled(10s));
  EXPECT_TRUE(evicted.closed);
  EXPECT_EQ(evicted.bytes, "");

  set_gate(true);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kCallbacks; ++i) {
    if (!crowd[i].read_until("\r\n\r\n", scaled(10s)).empty()) ++answered;
  }
  EXPECT_EQ(answered, kCallbacks - 1);
  EXPECT_EQ(hub_token_requests(), answered) << "the callback closed for the newcomer reached Hub";
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// The sign-in queue is bounded: with Hub holding every exchange, 600
// connections each send one callback; past the bound a callback gets 503
// with Retry-After at once.
TEST_F(McpFairBoundsSignIn, TheSignInQueueIsBounded) {
  if (!raise_own_open_files(1'024)) GTEST_SKIP() << "this test needs 1,024 open files";
  constexpr std::size_t kCrowd = 600;
  set_gate(false);
  auto vel = start(hub_options());
  std::vector<Flow> flows = start_sign_ins(kCrowd + 1);
  const Flow late = flows.back();
  flows.pop_back();
  std::vector<RawConnection> crowd;
  crowd.reserve(kCrowd);
  for (std::size_t i = 0; i < kCrowd; ++i) {
    crowd.emplace_back(port).send(callback_request(flows[i], "bogus-" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_for_hub(1, 20s));
  wait_until_read(port);

  RawConnection conn(port);
  Clock::duration took{};
  const std::string answer = timed(took, [&] {
    conn.send(callback_request(late, "bogus-late"));
    return conn.read_until("\r\n\r\n", scaled(10s));
  });
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer;
  EXPECT_LT(took, kAnswerBound);
  set_gate(true);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// Eight Hub callbacks hold the eight sign-in threads while Hub is slow;
// sixteen more wait for their turn, and their clients each send one byte
// more and then go. None of the sixteen reaches Hub: a later sign-in is the
// only other exchange Hub sees.
TEST_F(McpFairBoundsSignIn, WaitingCallbacksWhoseClientsSentMoreAndLeftNeverReachHub) {
  constexpr std::size_t kRunning = 8;  // the sign-in threads
  constexpr std::size_t kGone = 16;
  set_gate(false);
  auto vel = start(hub_options());
  const std::vector<Flow> flows = start_sign_ins(kRunning + kGone + 1);
  std::vector<RawConnection> running;
  for (std::size_t i = 0; i < kRunning; ++i) {
    running.emplace_back(port).send(callback_request(flows[i], "bogus-" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_for_hub(static_cast<int>(kRunning), 20s));
  {
    std::vector<RawConnection> gone;
    for (std::size_t i = kRunning; i < kRunning + kGone; ++i) {
      gone.emplace_back(port).send(callback_request(flows[i], "bogus-" + std::to_string(i)));
    }
    wait_until_read(port);
    for (auto& conn : gone) ASSERT_TRUE(conn.send("G"));
    // The service has taken the byte in before the clients go.
    wait_until_read(port);
  }
  // The service sees each client go and closes its side.
  const auto deadline = Clock::now() + 10s;
  while (velmora::testing::connections_in_state(port, "08") > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(velmora::testing::connections_in_state(port, "08"), 0);
  set_gate(true);
  for (auto& conn : running) EXPECT_FALSE(conn.read_until("\r\n\r\n", 10s).empty());
  // A sign-in after them comes once everything queued before it is done.
  RawConnection last(port);
  last.send(callback_request(flows.back(), "bogus-last"));
  EXPECT_FALSE(last.read_until("\r\n\r\n", 10s).empty());
  EXPECT_EQ(hub_token_requests(), kRunning + 1);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// 512 registrations of 64 KiB and 16 of 33 bytes, each sent but for its
// last byte, fill the share of small bodies: the one stalled longest makes
// room, so a signed-in client's refresh and a new registration are
// answered.
TEST_F(McpFairBounds, StalledRegistrationsLeaveRoomForARefresh) {
  if (!raise_own_open_files(1'024)) GTEST_SKIP() << "this test needs 1,024 open files";
  const auto ann = seed_user("ann", std::string(kHubToken));
  const std::string refresh = refresh_token_of(ann.user_id);
  auto vel = start(serve_options());

  std::vector<RawConnection> crowd;
  crowd.reserve(528);
  for (int i = 0; i < 512; ++i) {
    crowd.emplace_back(port).send(announced("/register", 64 * 1024) + std::string(64 * 1024 - 1, 'r'));
  }
  for (int i = 0; i < 16; ++i)
    crowd.emplace_back(port).send(announced("/register", 33) + std::string(32, 'r'));
  wait_until_read(port);

  Clock::duration took{};
  auto refreshed = timed(took, [&] { return answer_to(refresh_request(refresh)); });
  EXPECT_LT(took, kAnswerBound) << "refresh";
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  McpOAuthClient client(origin());
  timed(took, [&] { return client.register_client(); });
  EXPECT_LT(took, kAnswerBound) << "registration";
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// One user sends four /mcp bodies of 24 MiB but for their last byte, as much
// as the whole /mcp share, after another user began a 24 MiB tool call and
// stalled: that user's body is never ended to make room for them (the
// hog's own bodies are, past the hog's part), and that user's tools/list and
// tools/call are answered meanwhile; the stalled call is answered once its
// last byte comes.
TEST_F(McpFairBounds, OneUsersStalledBodiesLeaveOthersTheirShare) {
  const std::string hog = seed("hog", std::string(kHubToken));
  const std::string ann = seed("ann", std::string(kHubToken));
  auto vel = start(serve_options());
  const std::string hog_session = initialize(hog);
  const std::string ann_session = initialize(ann);

  constexpr std::size_t kBody = 24 * kMiB;
  Json upload = tool_call(9, "get_current_user");
  upload["params"]["arguments"]["pad"] = "";
  const std::size_t frame = upload.dump().size();
  upload["params"]["arguments"]["pad"] = std::string(kBody - frame, 'p');
  const std::string upload_text = upload.dump();
  RawConnection uploading(port);
  ASSERT_TRUE(uploading.send(mcp_head(ann, ann_session, "Content-Length: " + std::to_string(kBody)) +
                             upload_text.substr(0, kBody - 1)));
  wait_until_read(port);

  std::vector<RawConnection> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.emplace_back(port).send(mcp_head(hog, hog_session, "Content-Length: " + std::to_string(kBody)) +
                                    std::string(kBody - 1, ' '));
  }
  wait_until_read(port);

  Clock::duration took{};
  auto listed = timed(took, [&] {
    return answer_to(post(ann, Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, ann_session));
  });
  EXPECT_LT(took, kAnswerBound) << "tools/list";
  EXPECT_EQ(listed.status, 200) << listed.body;
  auto answers = messages_of(listed);
  ASSERT_EQ(answers.size(), 1u) << listed.body;
  EXPECT_FALSE(answers[0]["result"]["tools"].empty()) << listed.body;

  auto call =
      timed(took, [&] { return answer_to(post(ann, tool_call(3, "get_current_user"), ann_session)); });
  EXPECT_LT(took, kAnswerBound) << "tools/call";
  EXPECT_EQ(call.status, 200) << call.body;
  answers = messages_of(call);
  ASSERT_EQ(answers.size(), 1u) << call.body;
  EXPECT_EQ(answers[0]["result"]["isError"], false) << call.body;

  ASSERT_TRUE(uploading.send(upload_text.substr(kBody - 1)));
  const std::string uploaded = uploading.read_until("\"result\"", scaled(20s));
  EXPECT_TRUE(uploaded.starts_with("HTTP/1.1 200 ")) << uploaded.substr(0, 300);
  EXPECT_NE(uploaded.find("\"result\""), std::string::npos) << uploaded.substr(0, 300);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// 32 anonymous /token heads announcing 4 MiB and 4 signed-in /mcp heads
// announcing 30 MiB, one body byte each: the service's memory grows with
// what arrived, not with the 248 MiB announced.
TEST_F(McpFairBounds, AnnouncedLengthsCommitNoMemory) {
  const std::string ann = seed("ann", std::string(kHubToken));
  auto vel = start(serve_options());
  const std::string session = initialize(ann);
  ASSERT_EQ(answer_to({"GET", origin() + "/healthz"}).status, 200);
  const std::size_t before = data_size(vel->pid());

  constexpr std::size_t kTokenBody = 4 * kMiB;
  constexpr std::size_t kMcpBody = 30 * kMiB;
  constexpr std::size_t kAnnounced = 32 * kTokenBody + 4 * kMcpBody;
  std::vector<RawConnection> crowd;
  for (int i = 0; i < 32; ++i) crowd.emplace_back(port).send(announced("/token", kTokenBody) + "g");
  for (int i = 0; i < 4; ++i) {
    crowd.emplace_back(port).send(mcp_head(ann, session, "Content-Length: " + std::to_string(kMcpBody)) +
                                  "{");
  }
  wait_until_read(port);
  // A round trip after the crowd's bytes: the service has taken them in.
  ASSERT_EQ(answer_to({"GET", origin() + "/healthz"}).status, 200);

  const std::size_t after = data_size(vel->pid());
  const std::size_t grown = after > before ? after - before : 0;
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LT(grown, std::min(kAnnounced / 4, 64 * kMiB))
        << "VmData grew by " << grown / kMiB << " MiB for " << kAnnounced / kMiB << " MiB announced";
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// RFC 9112 3.2: a request with more than one Host header gets 400, on every
// route, whether the two agree or not.
TEST_F(McpFairBounds, TwoHostHeadersGet400OnEveryRoute) {
  const std::string ann = seed("ann", std::string(kHubToken));
  auto vel = start(serve_options());
  const std::string own = host();
  const std::string hosts[] = {own + own, own + "Host: other.example\r\n"};
  const std::string registration = R"({"redirect_uris":["http://127.0.0.1:9/cb"],"client_name":"two hosts"})";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string head;  // request line
    std::string rest;  // the other header lines and the body
  };
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\n", "\r\n"},
      {"GET /.well-known/oauth-authorization-server HTTP/1.1\r\n", "\r\n"},
      {"POST /register HTTP/1.1\r\n", "Content-Type: application/json\r\nContent-Length: " +
                                          std::to_string(registration.size()) + "\r\n\r\n" + registration},
      {"POST /mcp HTTP/1.1\r\n",
       "Content-Type: application/json\r\nAccept: application/json, "
       "text/event-stream\r\nAuthorization: Bearer " +
           ann + "\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping},
  };
  for (const auto& twice : hosts) {
    for (const auto& c : cases) {
      const std::string request = c.head + twice + "Connection: close\r\n" + c.rest;
      SCOPED_TRACE(request);
      RawConnection conn(port);
      conn.send(request);
      const std::string answer = conn.read_until("\r\n\r\n", 10s);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    }
  }
}

}  // namespace
