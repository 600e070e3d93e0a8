// The streamable HTTP transport at /mcp over real HTTP: sessions and their
// owners, the refusals of the transport, event streams with keep-alive
// comments, concurrent calls, idle expiry, the body limit, and a shutdown
// while a call runs.

#include <gtest/gtest.h>

#include <thread>

#include <condition_variable>
#include <future>

#include "support/http_client.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/tools/catalogue.hpp"
#include "velmora_mcp/tools/util.hpp"
#include "velmora_mcp/web/mcp/auth_mw.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web {
namespace {

using Json = nlohmann::ordered_json;
using testing::LogCapture;
using testing::TestService;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::http_send;
using velmora::testing::parse_sse;

// What the probe tools and the client resolution saw.
struct Probes {
  // Guards every field below, for both the probe tool and the test thread.
  std::mutex mutex;
  // Notified when waiting grows and when the probes are released.
  std::condition_variable changed;
  // Counts probe_wait calls that have entered the tool; each stays blocked until released.
  int waiting = 0;
  // Once true, every blocked probe_wait returns and later ones return at once; only reset sets it
  // back.
  bool released = false;
  std::vector<std::int64_t> users;  // the principal of each resolved call

  // Run from SetUp, so each test starts with no waiters, the probes held and no recorded users.
  void reset() {
    std::lock_guard lock(mutex);
    waiting = 0;
    released = false;
    users.clear();
  }
  // Blocks the test until at least n probe_wait calls are inside the tool at the same time.
  void wait_until_waiting(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting >= n; });
  }
  // Wakes all blocked calls; TearDown calls it too, so calls still blocked when a test ends are
  // let go.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};
// Global because the tools are plain function pointers with nothing captured; every test in this
// file shares it.
Probes g_probes;

// The argument record of both probe tools: a single "text" field with Bound{256}, which is also
// named for logging.
struct Probe {
  std::string text;
  static constexpr std::string_view type_name = "test::Probe";
  static constexpr auto fields() {
    return std::tuple{tools::args::field("text", &Probe::text, "Text.", tools::args::Bound{256})};
  }
  static constexpr auto log_parts() { return std::tuple{tools::args::log_value("text", &Probe::text)}; }
};

// Counts itself as waiting and notifies before blocking; the wait gives up the mutex while
// blocked. It answers with its own text so a test can tell which call's answer came back.
std::string probe_wait(const tools::ToolContext&, Probe args) {
  std::unique_lock lock(g_probes.mutex);
  ++g_probes.waiting;
  g_probes.changed.notify_all();
  g_probes.changed.wait(lock, [] { return g_probes.released; });
  return tools::util::json(Json{{"text", args.text}});
}

// Answers at once with the byte length of the text; "abc" gives 3.
std::string probe_size(const tools::ToolContext&, Probe args) {
  return tools::util::json(Json{{"size", args.text.size()}});
}

// The whole catalogue plus the two probes, so tools/list returns two more tools than the
// catalogue. Each client resolution records the principal's user id, or -1 without a principal,
// and returns an empty handle.
std::shared_ptr<const server::VelmoraMcpServer> probe_server() {
  auto tools = tools::catalogue();
  tools.push_back(tools::make_tool<Probe>("probe_wait", "Waits.", &probe_wait));
  tools.push_back(tools::make_tool<Probe>("probe_size", "Sizes.", &probe_size));
  auto source = server::ClientSource::per_user([](const server::RequestContext& ctx, velmora::log::Span&) {
    std::lock_guard lock(g_probes.mutex);
    g_probes.users.push_back(ctx.principal ? ctx.principal->user_id : -1);
    return tools::ClientHandle();
  });
  return std::make_shared<server::VelmoraMcpServer>(std::move(source), std::move(tools));
}

// "Bearer user-N" is user N; "Bearer store-down" fails the store.
GateOutcome probe_gate(const http::fields& headers) {
  const std::string value(headers[http::field::authorization]);
  // No principal, and a 500 with an empty body.
  if (value == "Bearer store-down") return {nullptr, empty_response(http::status::internal_server_error)};
  if (value.starts_with("Bearer user-")) {
    auth_mw::Principal principal;
    principal.client_id = "client";
    // "Bearer user-" is 12 characters, so "Bearer user-7" yields user 7.
    principal.user_id = std::stoll(value.substr(12));
    return {std::make_shared<const auth_mw::Principal>(principal), std::nullopt};
  }
  // Any other value, including an empty header, is refused with 401.
  return {nullptr, text_response(http::status::unauthorized, "Unauthorized")};
}

// A JSON-RPC request whose params default to an empty object.
Json request(int id, std::string method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

// Asks for 2025-11-25, the version the first test expects to be echoed.
Json initialize_request() {
  return request(1, "initialize",
                 Json{{"protocolVersion", "2025-11-25"},
                      {"capabilities", Json::object()},
                      {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}});
}

Json tool_call(int id, std::string name, Json arguments) {
  return request(id, "tools/call", Json{{"name", std::move(name)}, {"arguments", std::move(arguments)}});
}

// A notification carries no id, so the transport answers it with 202 and an empty body.
const Json kInitialized = Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

struct McpHttpTest : ::testing::Test {
  void SetUp() override { g_probes.reset(); }
  void TearDown() override { g_probes.release(); }

  // Only the gate and the server factory are set; tests adjust keep_alive or the session clock on
  // the copy they get.
  static RouterOptions options() {
    RouterOptions o;
    o.gate = &probe_gate;
    o.new_server = &probe_server;
    return o;
  }

  // A POST of `body` to /mcp as a well-behaved client sends it.
  static ClientRequest post(const TestService& service, const std::string& body, std::int64_t user,
                            const std::optional<std::string>& session = std::nullopt) {
    // Accept names both types, which the refusal cases show the transport requires.
    ClientRequest r{"POST", service.url("/mcp")};
    r.headers = {"Content-Type: application/json", "Accept: application/json, text/event-stream",
                 "Authorization: Bearer user-" + std::to_string(user)};
    if (session) r.headers.push_back("Mcp-Session-Id: " + *session);
    r.body = body;
    return r;
  }

  // The JSON-RPC message of an event stream answer.
  static Json message_of(const ClientResponse& response) {
    // Skips the priming event and keep-alive comments, and parses the data of the first event
    // whose type is "message".
    for (const auto& event : parse_sse(response.body)) {
      bool is_message = false;
      std::string data;
      for (const auto& [k, v] : event) {
        if (k == "event" && v == "message") is_message = true;
        if (k == "data") data = v;
      }
      if (is_message) return Json::parse(data);
    }
    ADD_FAILURE() << "no message event in: " << response.body;
    return Json();
  }

  // Initializes a session for `user` and returns its id.
  static std::string open_session(const TestService& service, std::int64_t user) {
    // The initialize answer alone carries the session id; the initialized notification then
    // completes the handshake, with 200 and then 202 expected.
    auto init = http_send(post(service, initialize_request().dump(), user));
    EXPECT_EQ(init.status, 200) << init.body;
    auto id = init.header("Mcp-Session-Id");
    EXPECT_TRUE(id.has_value());
    auto done = http_send(post(service, kInitialized.dump(), user, id));
    EXPECT_EQ(done.status, 202) << done.body;
    return id.value_or("");
  }
};

TEST_F(McpHttpTest, InitializeOpensASessionAndRequestsAreAnsweredAsEventStreams) {
  TestService service(options());
  auto init = http_send(post(service, initialize_request().dump(), 7));
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.header("Content-Type"), "text/event-stream");
  const auto session = init.header("Mcp-Session-Id");
  ASSERT_TRUE(session.has_value());
  // The id is checked only by its length of 43 characters.
  EXPECT_EQ(session->size(), 43u);
  auto events = parse_sse(init.body);
  ASSERT_EQ(events.size(), 2u) << init.body;
  // A first event with an id and empty data, then the answer.
  ASSERT_EQ(events[0].size(), 2u);
  EXPECT_EQ(events[0][0].first, "id");
  EXPECT_EQ(events[0][1], (std::pair<std::string, std::string>{"data", ""}));
  const Json answer = message_of(init);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(answer["result"]["serverInfo"]["name"], "velmora-mcp");

  auto initialized = http_send(post(service, kInitialized.dump(), 7, session));
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");

  auto list = http_send(post(service, request(2, "tools/list").dump(), 7, session));
  EXPECT_EQ(list.status, 200);
  // Only the initialize answer sets the session header.
  EXPECT_EQ(list.header("Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(message_of(list)["result"]["tools"].size(), tools::catalogue().size() + 2);

  auto call = http_send(post(service, tool_call(3, "probe_size", {{"text", "abc"}}).dump(), 7, session));
  const Json result = message_of(call);
  EXPECT_EQ(result["result"]["isError"], false);
  EXPECT_EQ(Json::parse(result["result"]["content"][0]["text"].get<std::string>())["size"], 3);
  // Initialize, initialized and tools/list resolve no client; only the tool call did, once, for
  // user 7.
  EXPECT_EQ(g_probes.users, std::vector<std::int64_t>{7});

  // A response from the client (to nothing of ours) is accepted too.
  auto response = http_send(post(service, R"({"jsonrpc":"2.0","id":9,"result":{}})", 7, session));
  EXPECT_EQ(response.status, 202);
}

TEST_F(McpHttpTest, OlderProtocolVersionsAreNegotiatedAndTheHeaderChecked) {
  TestService service(options());
  auto init_request = initialize_request();
  init_request["params"]["protocolVersion"] = "2025-03-26";
  auto init = http_send(post(service, init_request.dump(), 7));
  EXPECT_EQ(message_of(init)["result"]["protocolVersion"], "2025-03-26");
  const auto session = init.header("Mcp-Session-Id");
  // The header is accepted for any of the three known versions, whatever the session negotiated;
  // an unknown date or a word gets 400.
  for (auto [version, status] : std::vector<std::pair<std::string, long>>{{"2025-03-26", 200},
                                                                          {"2025-11-25", 200},
                                                                          {"2024-11-05", 200},
                                                                          {"1999-01-01", 400},
                                                                          {"latest", 400}}) {
    auto r = post(service, request(2, "ping").dump(), 7, session);
    r.headers.push_back("MCP-Protocol-Version: " + version);
    auto answer = http_send(r);
    EXPECT_EQ(answer.status, status) << version << ": " << answer.body;
  }
}

TEST_F(McpHttpTest, RefusalsOfTheTransport) {
  TestService service(options());
  const auto session = open_session(service, 7);
  const std::string ping = request(2, "ping").dump();
  struct Case {
    std::string name;
    ClientRequest request;
    long status;
    std::string body;
  };
  // Replaces headers by name, matching the prefix up to and including the colon. "Authorization:"
  // thus removes the token and sends the header empty.
  auto with = [&](ClientRequest r, std::vector<std::string> replace) {
    for (const auto& h : replace) {
      auto name = h.substr(0, h.find(':') + 1);
      std::erase_if(r.headers, [&](const std::string& old) { return old.starts_with(name); });
      r.headers.push_back(h);
    }
    return r;
  };
  // A GET is refused with 405 even with a valid session.
  ClientRequest get{
      "GET", service.url("/mcp"), {"Authorization: Bearer user-7", "Mcp-Session-Id: " + session}};
  auto put = post(service, ping, 7, session);
  put.method = "PUT";
  const std::vector<Case> cases = {
      {"no session id", post(service, ping, 7), 400, "Bad Request: Mcp-Session-Id header is required"},
      {"notification without id", post(service, kInitialized.dump(), 7), 400,
       "Bad Request: Mcp-Session-Id header is required"},
      {"unknown id", post(service, ping, 7, "no-such-session"), 404, "Not Found: Session not found"},
      {"another user's session", post(service, ping, 8, session), 404, "Not Found: Session not found"},
      {"GET", get, 405, "Method Not Allowed"},
      {"PUT", put, 405, "Method Not Allowed"},
      {"not JSON", with(post(service, ping, 7, session), {"Content-Type: text/plain"}), 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"JSON only", with(post(service, ping, 7, session), {"Accept: application/json"}), 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"any type", with(post(service, ping, 7, session), {"Accept: */*"}), 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"bad JSON", post(service, "{", 7, session), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"batch", post(service, "[" + ping + "]", 7, session), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch requests are not supported"}})"},
      {"bad Host", with(post(service, ping, 7, session), {"Host: evil.example.com"}), 403,
       "Forbidden: Host header is not allowed"},
      {"bad Origin", with(post(service, ping, 7, session), {"Origin: http://evil.example.com"}), 403,
       "Forbidden: Origin header is not allowed"},
      {"malformed Origin", with(post(service, ping, 7, session), {"Origin: evil"}), 400,
       "Bad Request: Invalid Origin header"},
      {"no token", with(post(service, ping, 7, session), {"Authorization:"}), 401, "Unauthorized"},
      {"store down", with(post(service, ping, 7, session), {"Authorization: Bearer store-down"}), 500, ""},
      // The bearer check comes first: a bad Host without a token is refused by it.
      {"bad Host, no token",
       with(post(service, ping, 7, session), {"Authorization:", "Host: evil.example.com"}), 401,
       "Unauthorized"},
  };
  // Status and body are both compared exactly.
  for (const auto& c : cases) {
    auto r = http_send(c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status == 405) {
      // Every 405 also lists the allowed methods.
      EXPECT_EQ(r.header("Allow"), "POST, DELETE");
    }
  }
  // Our own origin passes, and the session still works for its owner.
  auto own = post(service, ping, 7, session);
  // The service's own origin passes the Origin check.
  own.headers.push_back("Origin: " + service.origin());
  EXPECT_EQ(message_of(http_send(own))["result"], Json::object());
}

TEST_F(McpHttpTest, DeleteEndsTheSessionForItsOwnerOnly) {
  TestService service(options());
  const auto session = open_session(service, 7);
  ClientRequest del{
      "DELETE", service.url("/mcp"), {"Authorization: Bearer user-8", "Mcp-Session-Id: " + session}};
  // Another user's DELETE gets 404, the same as an unknown id.
  EXPECT_EQ(http_send(del).status, 404);
  del.headers[0] = "Authorization: Bearer user-7";
  EXPECT_EQ(http_send(del).status, 200);
  // The first DELETE by the owner ends the session, so a second one and a later ping both get 404.
  EXPECT_EQ(http_send(del).status, 404);
  EXPECT_EQ(http_send(post(service, request(2, "ping").dump(), 7, session)).status, 404);
  // Drops the last header, Mcp-Session-Id, so the DELETE gets 400.
  del.headers.pop_back();
  EXPECT_EQ(http_send(del).status, 400);
}

TEST_F(McpHttpTest, ASessionIdleForTheLimitEnds) {
  // Shared and atomic because the server's threads read the clock while the test moves it.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto o = options();
  // Session time starts at zero and moves only when the test adds seconds.
  o.sessions.now = [now] { return Clock::time_point() + std::chrono::seconds(now->load()); };
  TestService service(std::move(o));
  const auto session = open_session(service, 7);
  *now += 29 * 60;
  // After 29 idle minutes the session still answers, and this ping counts as new activity.
  EXPECT_EQ(http_send(post(service, request(2, "ping").dump(), 7, session)).status, 200);
  // The session counts as active until the server has closed the answer's
  // stream, which can be just after the client has read the answer; the
  // clock must move on only after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  *now += 30 * 60;
  // Thirty minutes after that ping the session has ended, so the idle limit is above 29 minutes
  // and at most 30.
  EXPECT_EQ(http_send(post(service, request(3, "ping").dump(), 7, session)).status, 404);
}

TEST_F(McpHttpTest, ALongCallGetsKeepAliveCommentsAndOtherCallsRunMeanwhile) {
  LogCapture logs("info");
  auto o = options();
  // A 20 ms interval lets comments arrive quickly while the calls are blocked.
  o.keep_alive = std::chrono::milliseconds(20);
  TestService service(std::move(o));
  const auto session = open_session(service, 7);
  std::atomic<int> comments{0};
  auto first = std::async(std::launch::async, [&] {
    auto r = post(service, tool_call(5, "probe_wait", {{"text", "one"}}).dump(), 7, session);
    // Counts keep-alive comments as the pieces arrive, before the answer exists.
    r.on_data = [&](std::string_view piece) {
      if (piece.find(": keep-alive") != std::string_view::npos) ++comments;
    };
    return http_send(r);
  });
  auto second = std::async(std::launch::async, [&] {
    return http_send(post(service, tool_call(6, "probe_wait", {{"text", "two"}}).dump(), 7, session));
  });
  g_probes.wait_until_waiting(2);  // both calls run at once
  while (comments < 2) std::this_thread::yield();
  // The stream's answer was logged when it started, before the call ended.
  const auto handled_before_end = LogCapture::with_message("handled request").size();
  // Both calls are still blocked in the tool, so neither has succeeded yet.
  EXPECT_TRUE(LogCapture::with_message("tool call succeeded").empty());
  g_probes.release();
  auto one = first.get();
  auto two = second.get();
  EXPECT_GE(handled_before_end, 4u);  // initialize, initialized and the two streams
  EXPECT_EQ(Json::parse(message_of(one)["result"]["content"][0]["text"].get<std::string>())["text"], "one");
  EXPECT_EQ(Json::parse(message_of(two)["result"]["content"][0]["text"].get<std::string>())["text"], "two");
  auto events = parse_sse(one.body);
  ASSERT_GE(events.size(), 4u);
  // The priming event comes first, then a comment parsed as key ":" with value " keep-alive", and
  // last the message event, whose type is its second field after the id.
  EXPECT_EQ(events.front()[0].first, "id");
  EXPECT_EQ(events[1][0], (std::pair<std::string, std::string>{":", " keep-alive"}));
  EXPECT_EQ(events.back()[1], (std::pair<std::string, std::string>{"event", "message"}));
}

// A call the client cancels while it runs ends its event stream without an
// answer; the session serves the next call as before.
TEST_F(McpHttpTest, ACancelledCallEndsItsStreamWithoutAnAnswer) {
  TestService service(options());
  const auto session = open_session(service, 7);
  auto call = std::async(std::launch::async, [&] {
    return http_send(post(service, tool_call(5, "probe_wait", {{"text", "one"}}).dump(), 7, session));
  });
  // The cancel is sent only once the call is inside the tool, so it reaches a running call.
  g_probes.wait_until_waiting(1);
  const Json cancel = {{"jsonrpc", "2.0"},
                       {"method", "notifications/cancelled"},
                       {"params", {{"requestId", 5}, {"reason", "user stopped it"}}}};
  EXPECT_EQ(http_send(post(service, cancel.dump(), 7, session)).status, 202);
  // Releasing lets the tool return, but its result is not sent.
  g_probes.release();
  auto cancelled = call.get();
  // The stream had already begun, so the status stays 200.
  EXPECT_EQ(cancelled.status, 200);
  for (const auto& event : parse_sse(cancelled.body)) {
    // No field of any event may have the value "message".
    for (const auto& [k, v] : event) EXPECT_NE(v, "message") << "an answer was sent: " << cancelled.body;
  }
  auto next = http_send(post(service, tool_call(6, "probe_size", {{"text", "abc"}}).dump(), 7, session));
  EXPECT_EQ(Json::parse(message_of(next)["result"]["content"][0]["text"].get<std::string>())["size"], 3);
}

TEST_F(McpHttpTest, FilePathUploadsAreRefusedOverHttp) {
  TestService service(options());
  const auto session = open_session(service, 7);
  // A file_path argument is refused as invalid params (-32602), inside an event-stream answer.
  auto r = http_send(
      post(service,
           tool_call(4, "add_issue_attachment", {{"issue_id", "P-1"}, {"file_path", "/etc/passwd"}}).dump(),
           7, session));
  const Json answer = message_of(r);
  EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump();
  EXPECT_NE(answer["error"]["message"].get<std::string>().find(
                "file_path uploads are not available on this server"),
            std::string::npos)
      << answer.dump();
}

TEST_F(McpHttpTest, TheBodyLimitAdmitsA25MiBUploadAsBase64) {
  // The base64 of 25 MiB is (26,214,400 + 2) / 3 * 4 = 34,952,536 bytes; with 1,024 more for the
  // rest of the message, that makes 34,953,560, which the limit must exceed.
  static_assert(kMcpBodyLimit > (25u * 1024 * 1024 + 2) / 3 * 4 + 1024);
  TestService service(options());
  const auto session = open_session(service, 7);
  // One message padded with white space up to the limit, and one byte more.
  std::string at_limit = kInitialized.dump();
  // Padding with trailing spaces keeps valid JSON, so a body of exactly the limit is accepted with
  // 202, and one byte more gets 413.
  at_limit.resize(kMcpBodyLimit, ' ');
  EXPECT_EQ(http_send(post(service, at_limit, 7, session)).status, 202);
  EXPECT_EQ(http_send(post(service, at_limit + " ", 7, session)).status, 413);
}

TEST_F(McpHttpTest, ShutdownLetsARunningCallAnswer) {
  TestService service(options());
  const auto session = open_session(service, 7);
  auto call = std::async(std::launch::async, [&] {
    return http_send(post(service, tool_call(5, "probe_wait", {{"text", "last"}}).dump(), 7, session));
  });
  g_probes.wait_until_waiting(1);
  // Shutdown begins while the call is blocked in the tool; releasing it afterwards shows the call
  // still answers with its text.
  service.trigger().fire();
  g_probes.release();
  auto r = call.get();
  EXPECT_EQ(Json::parse(message_of(r)["result"]["content"][0]["text"].get<std::string>())["text"], "last");
  // The service is stopped only after the running call has answered.
  service.stop();
}

}  // namespace
}  // namespace velmora_mcp::web
