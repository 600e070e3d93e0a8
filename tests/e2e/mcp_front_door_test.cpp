// `vel mcp serve` against a crowd that never signs in: bodies announced but
// never sent, connections stalled inside their bodies, framing meant to
// smuggle a second request, replayed and crowded Hub callbacks, and a
// cross-site visit of the sign-in start. None of them takes the service
// from a signed-in user, and none signs a browser out.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/browser_session.hpp"
#include "support/fake_hub.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "velmora_mcp/db/open.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::FakeHub;
using velmora::testing::http_send;
using velmora::testing::kAnswerBound;
using velmora::testing::McpFrontDoor;
using velmora::testing::McpFrontDoorSignIn;
using velmora::testing::raise_own_open_files;
using velmora::testing::RawConnection;
using velmora::testing::RunningProcess;
using velmora::testing::scaled;
using velmora::testing::timed;
using velmora::testing::wait_until_read;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHubToken = velmora::testing::kFrontDoorHubToken;

// 600 registrations announcing 64 KiB and 30 token requests announcing
// 4 MiB, none of which sends a byte of its body, hold nothing: a signed-in
// user's tool call, a refresh at /token and a 20 MiB upload each succeed.
TEST_F(McpFrontDoor, AnnouncedBodiesThatNeverArriveHoldNothing) {
  if (!raise_own_open_files(1'024)) GTEST_SKIP() << "this test needs 1,024 open files";
  const auto ann = seed_user("ann", std::string(kHubToken));
  const std::string refresh = refresh_token_of(ann.user_id);
  auto vel = start(serve_options());
  const std::string session = initialize(ann.bearer);

  std::vector<RawConnection> crowd;
  for (int i = 0; i < 600; ++i) crowd.emplace_back(port).send(announced("/register", 64 * 1024));
  for (int i = 0; i < 30; ++i) crowd.emplace_back(port).send(announced("/token", 4 * 1024 * 1024));
  wait_until_read(port);

  Clock::duration took{};
  auto call =
      timed(took, [&] { return http_send(post(ann.bearer, tool_call(2, "get_current_user"), session)); });
  EXPECT_LT(took, kAnswerBound) << "tool call";
  auto answers = messages_of(call);
  ASSERT_EQ(answers.size(), 1u) << call.status << " " << call.body;
  EXPECT_EQ(answers[0]["result"]["isError"], false) << call.body;

  auto refreshed = timed(took, [&] { return http_send(refresh_request(refresh)); });
  EXPECT_LT(took, kAnswerBound) << "refresh";
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;

  auto upload =
      timed(took, [&] { return http_send(post(ann.bearer, padded_ping(3, 20 * 1024 * 1024), session)); });
  EXPECT_LT(took, kAnswerBound) << "upload";
  answers = messages_of(upload);
  ASSERT_EQ(answers.size(), 1u) << upload.status << " " << upload.body.substr(0, 200);
  EXPECT_EQ(answers[0]["result"], Json::object());
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// Three users' tool calls of 30 MiB each (a large argument), sent with
// chunked bodies one after the other and then waiting on a slow tracker,
// keep their messages against their users' parts, never against the room
// of bodies arriving: another user's 30 MiB upload still finds room in the
// 96 MiB share of /mcp bodies.
TEST_F(McpFrontDoor, RunningCallsTakeNoRoomFromBodiesArriving) {
  std::vector<std::pair<std::string, std::string>> slow;  // bearer, session
  const std::string ann = seed("ann", std::string(kHubToken));
  for (int i = 0; i < 3; ++i) {
    const std::string slow_token = "hub-token-of-slow-" + std::to_string(i);
    tracker.add_token(slow_token, scaled(15s));
    slow.emplace_back(seed("slow" + std::to_string(i), slow_token), "");
  }
  auto vel = start(serve_options());
  for (auto& [bearer, session] : slow) session = initialize(bearer);
  const std::string ann_session = initialize(ann);

  constexpr std::size_t kPiece = 1024 * 1024;
  std::vector<RawConnection> calls;
  for (int i = 0; i < 3; ++i) {
    Json message = tool_call(10 + i, "get_current_user");
    message["params"]["arguments"]["attachment"] = std::string(30 * kPiece, 'a');
    const std::string text = message.dump();
    std::string body;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      const std::string_view piece = std::string_view(text).substr(at, kPiece);
      std::ostringstream size;
      size << std::hex << piece.size();
      body.append(size.str()).append("\r\n").append(piece).append("\r\n");
    }
    body += "0\r\n\r\n";
    calls.emplace_back(port).send(mcp_head(slow[i].first, slow[i].second, "Transfer-Encoding: chunked") +
                                  body);
    // The stream begins once the message is parsed; the tool runs on.
    const std::string head = calls.back().read_until("\r\n\r\n", scaled(10s));
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  }

  Clock::duration took{};
  auto upload = timed(took, [&] { return http_send(post(ann, padded_ping(3, 30 * kPiece), ann_session)); });
  EXPECT_LT(took, kAnswerBound) << "upload";
  auto answers = messages_of(upload);
  ASSERT_EQ(answers.size(), 1u) << upload.status << " " << upload.body.substr(0, 200);
  EXPECT_EQ(answers[0]["result"], Json::object());
  // The three calls were still running: none has its answer yet. (They
  // end at the tracker's 10 s limit: where the upload took nearly that
  // long, in a sanitizer's build, they may have ended by now.)
  if (took < 8s) {
    for (auto& call : calls) EXPECT_EQ(call.read_available().find("event: message"), std::string::npos);
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// A tool call of about 2 MB whose arguments hold 180,000 keys, and SIGTERM
// once the service has read its last byte: the message is parsed in well
// under a second (where a scan of the keys before each key took over half a
// minute, and the client got nothing), so the call is answered and the
// service ends within its grace of 5 s and flush of 1 s.
TEST_F(McpFrontDoor, SigtermWhileAWideMessageIsReadEndsWithinTheGrace) {
  const auto ann = seed_user("ann", std::string(kHubToken));
  auto vel = start(serve_options());
  const std::string session = initialize(ann.bearer);
  std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call",)"
                     R"("params":{"name":"get_current_user","arguments":{)";
  for (int i = 0; i < 180'000; ++i) body += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  body += "}}}";
  RawConnection call(port);
  ASSERT_TRUE(
      call.send(mcp_head(ann.bearer, session, "Content-Length: " + std::to_string(body.size())) + body));
  velmora::testing::wait_until_read(port);
  const auto signalled = Clock::now();
  vel->signal(SIGTERM);
  const auto answer = call.read_until_close(scaled(60s));
  const auto ended = vel->wait(scaled(60s));
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_LT(took, scaled(10s));
  EXPECT_NE(answer.bytes.find(R"("id":9,"result":)"), std::string::npos) << answer.bytes.substr(0, 300);
}

// At a cap of 768 connections, 800 token requests stalled inside their
// bodies make room for others: the connection quiet longest is closed
// first, so /healthz and a signed-in initialize are answered.
TEST_F(McpFrontDoor, ConnectionsStalledInTheirBodiesMakeRoomAtTheCap) {
  if (!raise_own_open_files(1'100)) GTEST_SKIP() << "this test needs 1,100 open files";
  const std::string ann = seed("ann", std::string(kHubToken));
  auto options = serve_options();
  // The service's own descriptors and its tool threads' leave 768 for
  // connections.
  options.open_files_soft_limit = 1232;
  options.open_files_hard_limit = 1232;
  auto vel = start(options);
  ASSERT_NE(vel->err().find("max_connections=768"), std::string::npos) << vel->err();

  std::vector<RawConnection> stalled;
  stalled.reserve(800);
  for (int i = 0; i < 800; ++i) stalled.emplace_back(port).send(announced("/token", 100));
  wait_until_read(port);

  Clock::duration took{};
  auto health = timed(took, [&] { return http_send({"GET", origin() + "/healthz"}); });
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(took, kAnswerBound) << "healthz";
  initialize(ann, &took);
  EXPECT_LT(took, kAnswerBound) << "initialize";
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// At the cap, a client that sends its head slowly is not the quietest: the
// connection that has sent nothing for longer is closed instead.
TEST_F(McpFrontDoor, AHeadSentSlowlyIsNotTheQuietest) {
  if (!raise_own_open_files(1'100)) GTEST_SKIP() << "this test needs 1,100 open files";
  auto options = serve_options();
  // The service's own descriptors and its tool threads' leave 768 for
  // connections.
  options.open_files_soft_limit = 1232;
  options.open_files_hard_limit = 1232;
  auto vel = start(options);
  RawConnection slow(port);
  slow.send("GET /healthz HTTP/1.1\r\n");
  std::vector<RawConnection> silent;
  silent.reserve(767);
  for (int i = 0; i < 767; ++i) silent.emplace_back(port);
  // The silent ones are in the service's order before the slow head goes on.
  wait_until_read(port);
  slow.send("Ho");
  wait_until_read(port);

  auto health = http_send({"GET", origin() + "/healthz"});
  EXPECT_EQ(health.status, 200);
  slow.send("st: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto answer = slow.read_until_close(10s);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes;
  EXPECT_TRUE(answer.closed);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// A Transfer-Encoding whose last coding is not chunked, and a chunked body
// that does not parse, get 400 and the connection closes: the request
// pipelined behind them is never answered.
TEST_F(McpFrontDoor, FramingThatCannotBeTrustedGets400AndClose) {
  auto vel = start(serve_options());
  const std::string smuggled = "GET /healthz HTTP/1.1\r\n" + host() + "\r\n";
  const std::string post_head = "POST /register HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n";
  const std::string cases[] = {
      post_head + "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
      post_head + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled,
      post_head + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
      post_head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + smuggled,
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request);
    RawConnection conn(port);
    conn.send(request);
    ::shutdown(conn.fd(), SHUT_WR);  // nothing more comes: the service need not wait for more
    const auto received = conn.read_until_close(10s);
    const std::string& answer = received.bytes;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "answered after the refusal: " << answer;
    EXPECT_TRUE(received.closed);
  }
}

// One state replayed 50 times at once, each time with a code Hub would
// take, reaches Hub's token endpoint once: that callback signs the browser
// in, the 49 others are told the sign-in was used already, or, past the
// bounded queue of callbacks waiting for a sign-in thread, to come back
// later (neither reaches Hub).
TEST_F(McpFrontDoorSignIn, ACallbackStateIsGoodForOneCallback) {
  admit_ann();
  auto vel = start(hub_options());
  const Flow flow = start_sign_in();
  std::vector<std::string> callbacks;
  for (int i = 0; i < 50; ++i) callbacks.push_back(through_hub(flow, "hub-ann"));
  std::vector<ClientResponse> answers(callbacks.size());
  std::vector<std::thread> replays;
  for (std::size_t i = 0; i < callbacks.size(); ++i) {
    replays.emplace_back(
        [&, i] { answers[i] = http_send({"GET", callbacks[i], {"Cookie: " + flow.cookie}}); });
  }
  for (auto& t : replays) t.join();
  int signed_in = 0;
  int used_already = 0;
  int busy = 0;
  for (const auto& r : answers) {
    if (r.status == 302) {
      ++signed_in;
      EXPECT_EQ(r.header("Location"), "/admin");
      EXPECT_TRUE(r.header("Set-Cookie").has_value());
    } else if (r.status == 400 &&
               r.body == "Bad Request: this Hub sign-in was used already; start the sign-in again") {
      ++used_already;
    } else if (r.status == 503 && r.header("Retry-After").has_value()) {
      ++busy;
    } else {
      ADD_FAILURE() << r.status << " " << r.body;
    }
  }
  EXPECT_EQ(signed_in, 1);
  EXPECT_EQ(used_already + busy, 49);
  EXPECT_GE(used_already, 1);
  EXPECT_EQ(hub.server().requests("POST", FakeHub::kTokenPath).size(), 1u);
}

// A browser whose session ends in two seconds is sent to sign in again (its
// user's Hub grant is gone): the new sign-in has a session lifetime of its
// own, so its callback, after the old session's end, signs the browser in.
TEST_F(McpFrontDoorSignIn, ASignInStartedAtTheEndOfASessionSucceeds) {
  admit_ann();
  const auto ann = velmora::testing::seed_admin(velmora_mcp::db::open("sqlite://" + database.string()),
                                                "hub-ann", "ann@example.com", "Ann");
  auto vel = start(hub_options());
  auto registered = http_send({"POST",
                               origin() + "/register",
                               {"Content-Type: application/json"},
                               R"({"redirect_uris":["http://127.0.0.1/cb"]})"});
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string authorize =
      "/authorize?response_type=code&client_id=" +
      Json::parse(registered.body)["client_id"].get<std::string>() +
      "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb&code_challenge=" + std::string(43, 'c') +
      "&code_challenge_method=S256&state=s1";
  const std::int64_t ends = velmora_mcp::db::now_unix() + 2;
  const std::string old_cookie =
      "vel_mcp_session=" + velmora::testing::signed_in_cookie(session_key, ann, ends);

  const Flow flow = flow_of(http_send({"GET", origin() + authorize, {"Cookie: " + old_cookie}}));
  const std::string callback = through_hub(flow, "hub-ann");
  while (velmora_mcp::db::now_unix() <= ends) std::this_thread::sleep_for(100ms);
  auto back = http_send({"GET", callback, {"Cookie: " + flow.cookie}});
  ASSERT_EQ(back.status, 302) << back.body;
  EXPECT_EQ(back.header("Location"), authorize);
  const std::string cookie = back.header("Set-Cookie").value_or("");
  auto consent = http_send({"GET", origin() + authorize, {"Cookie: " + cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(consent.status, 200) << consent.body;
}

// 256 callbacks at once against a Hub that answers in a second slow only
// sign-in: a signed-in user's initialize and tool call stay quick.
TEST_F(McpFrontDoorSignIn, ACrowdOfCallbacksOnASlowHubSlowsOnlySignIn) {
  // Shared with Hub's handler, which may still run once the test is over.
  struct AtHub {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
  };
  auto at_hub = std::make_shared<AtHub>();
  hub.on_token_request([at_hub] {
    {
      std::lock_guard lock(at_hub->mutex);
      ++at_hub->count;
    }
    at_hub->arrived.notify_all();
    std::this_thread::sleep_for(1s);
  });
  const std::string ann = seed("ann", std::string(kHubToken));
  auto vel = start(hub_options());
  std::vector<Flow> flows;
  for (int i = 0; i < 256; ++i) flows.push_back(start_sign_in());
  std::vector<RawConnection> crowd;
  for (const auto& flow : flows) crowd.emplace_back(port).send(callback_request(flow, "bogus"));
  {
    std::unique_lock lock(at_hub->mutex);
    ASSERT_TRUE(at_hub->arrived.wait_for(lock, 20s, [&] { return at_hub->count > 0; }));
  }

  Clock::duration took{};
  const std::string session = initialize(ann, &took);
  EXPECT_LT(took, kAnswerBound) << "initialize";
  auto call = timed(took, [&] { return http_send(post(ann, tool_call(2, "get_current_user"), session)); });
  EXPECT_LT(took, kAnswerBound) << "tool call";
  auto answers = messages_of(call);
  ASSERT_EQ(answers.size(), 1u) << call.body;
  EXPECT_EQ(answers[0]["result"]["isError"], false) << call.body;
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// A page of another site sends a signed-in browser to /login/start (a
// top-level navigation carries the cookie): the browser stays signed in.
TEST_F(McpFrontDoorSignIn, ACrossSiteLoginStartLeavesTheBrowserSignedIn) {
  const auto root = velmora::testing::seed_admin(velmora_mcp::db::open("sqlite://" + database.string()),
                                                 "hub-root", "root@example.com", "Root");
  auto vel = start(hub_options());
  std::string cookie = "vel_mcp_session=" + velmora::testing::signed_in_cookie(session_key, root);
  auto visit = http_send({"GET",
                          origin() + "/login/start?return_to=%2Fadmin",
                          {"Cookie: " + cookie, "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"}});
  EXPECT_EQ(visit.status, 302);
  // The browser keeps whatever cookie the answer sets.
  if (auto set = visit.header("Set-Cookie")) cookie = set->substr(0, set->find(';'));
  auto admin = http_send({"GET", origin() + "/admin", {"Cookie: " + cookie}});
  EXPECT_EQ(admin.status, 200) << admin.body;
}

}  // namespace
