// The route table and the layers around it, over real HTTP: statuses and
// headers, HEAD, 404 and 405, the body limits, CORS, request ids and the
// request log, keep-alive, the bind errors and the graceful shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>

#include "support/http_client.hpp"
#include "velmora_mcp/web/middleware.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web {
namespace {

using testing::LogCapture;
using testing::TestService;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::http_send;
using velmora::testing::HttpClient;

// A router with the service's table, a body-reading probe route, and /mcp
// behind a gate that refuses everything (and counts its calls).
struct RouterTest : ::testing::Test {
  // Counts each run of the /mcp gate; the CORS test expects it to stay 0 while a preflight is
  // answered, then to reach 1 once a plain OPTIONS request gets through to the gate.
  std::atomic<int> gate_calls{0};

  // Builds a fresh set of options for each test, so a test can push more rows onto a copy before
  // handing it to TestService; the /echo row answers with the body's length in decimal, so "abc"
  // comes back as "3" and a body of kBodyLimit bytes comes back as that number.
  RouterOptions options() {
    RouterOptions o;
    o.routes.push_back({http::verb::post, "/echo", [](const HttpRequest& request) {
                          return text_response(http::status::ok, std::to_string(request.body().size()));
                        }});
    // The gate captures this, so the fixture has to outlive the service; it answers every request
    // with 401 "Unauthorized" and a null first member, whatever headers it is given.
    o.gate = [this](const http::fields&) {
      ++gate_calls;
      return GateOutcome{nullptr, text_response(http::status::unauthorized, "Unauthorized")};
    };
    o.new_server = [] { return nullptr; };
    return o;
  }
};

// The query string on the HEAD probe shows that the row is matched on the path alone;
// Content-Length stays 2, the length of "ok", although the HEAD answer carries no body.
TEST_F(RouterTest, HealthzAnswersOkAsPlainTextAndHeadLeavesTheBodyOut) {
  TestService service(options());
  auto get = http_send({"GET", service.url("/healthz")});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "ok");
  EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.header("Access-Control-Allow-Origin"), std::nullopt);
  auto head = http_send({"HEAD", service.url("/healthz?probe=1")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "2");
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
}

// Paths are matched exactly: a trailing slash, the root and /mcpx all get 404, while a known path
// with another method gets 405 with Allow naming the row's methods, comma-joined with no spaces;
// the GET row also takes HEAD, so it is listed as "GET,HEAD". Both kinds of answer have an empty
// body.
TEST_F(RouterTest, UnknownPathsGet404AndOtherMethods405WithAllow) {
  TestService service(options());
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::optional<std::string> allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/nope", 404, std::nullopt},      {"GET", "/healthz/", 404, std::nullopt},
      {"GET", "/", 404, std::nullopt},          {"GET", "/mcpx", 404, std::nullopt},
      {"POST", "/healthz", 405, "GET,HEAD"},    {"DELETE", "/healthz", 405, "GET,HEAD"},
      {"OPTIONS", "/healthz", 405, "GET,HEAD"}, {"GET", "/echo", 405, "POST"},
  };
  for (const auto& c : cases) {
    auto r = http_send({c.method, service.url(c.path)});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    EXPECT_EQ(r.header("Allow"), c.allow) << c.method << " " << c.path;
  }
}

// The limit is inclusive: exactly kBodyLimit bytes reach the handler, which reports that count,
// and one byte more gets 413.
TEST_F(RouterTest, BodiesOverTheLimitGet413BeforeTheHandlerRuns) {
  TestService service(options());
  const std::string limit(kBodyLimit, 'x');
  auto fits = http_send({"POST", service.url("/echo"), {"Content-Type: text/plain"}, limit});
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, std::to_string(kBodyLimit));
  auto over = http_send({"POST", service.url("/echo"), {"Content-Type: text/plain"}, limit + "x"});
  EXPECT_EQ(over.status, 413);
  // Also when the length is not announced up front.
  auto chunked = http_send({"POST",
                            service.url("/echo"),
                            {"Content-Type: text/plain", "Transfer-Encoding: chunked"},
                            limit + "x"});
  EXPECT_EQ(chunked.status, 413);
  // And a client that waits for "100 Continue" is told at once.
  auto expecting = http_send(
      {"POST", service.url("/echo"), {"Content-Type: text/plain", "Expect: 100-continue"}, limit + "x"});
  EXPECT_EQ(expecting.status, 413);
  // A body under the limit that is sent after Expect: 100-continue still reaches the handler,
  // which reports 3 bytes.
  auto continued =
      http_send({"POST", service.url("/echo"), {"Content-Type: text/plain", "Expect: 100-continue"}, "abc"});
  EXPECT_EQ(continued.status, 200);
  EXPECT_EQ(continued.body, "3");
}

// A row that tells a signed-in user's work by its credential answers it
// there; any other request is answered by the handler that check gave, with
// what the check read, never by the row's own handler reading it again.
TEST_F(RouterTest, ARowsCredentialCheckAnswersOrHandsOnWhatItRead) {
  auto o = options();
  o.routes.push_back(
      {.method = http::verb::post,
       .path = "/check",
       .handler = [](const HttpRequest&) { return text_response(http::status::ok, "read again"); },
       .signed_in = [](const HttpRequest& request) -> Recognised {
         if (request.body() == "known") return {text_response(http::status::ok, "signed in"), nullptr};
         // The replacement handler holds its own copy of the body the check read, so its answer
         // comes from that read. Had the row's own handler run, the text would be "read again",
         // which neither expectation accepts.
         return {std::nullopt, [read = request.body()](const HttpRequest&) {
                   return text_response(http::status::ok, "anonymous: " + read);
                 }};
       }});
  TestService service(std::move(o));
  auto check = [&](const std::string& body) {
    return http_send({"POST", service.url("/check"), {"Content-Type: text/plain"}, body}).body;
  };
  EXPECT_EQ(check("known"), "signed in");
  EXPECT_EQ(check("other"), "anonymous: other");
}

// A preflight is an OPTIONS request carrying Access-Control-Request-Method; its answer gives the
// origin as "*", a fixed method list, and the requested headers comma-joined, with no credentials,
// expose or max-age headers.
TEST_F(RouterTest, CorsPreflightIsAnsweredBeforeAnyHandlerOrBearerCheck) {
  TestService service(options());
  auto preflight = http_send({"OPTIONS",
                              service.url("/mcp"),
                              {"Origin: https://app.example.com", "Access-Control-Request-Method: POST",
                               "Access-Control-Request-Headers: authorization, content-type"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "authorization,content-type");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials"), std::nullopt);
  EXPECT_EQ(preflight.header("Access-Control-Expose-Headers"), std::nullopt);
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), std::nullopt);
  EXPECT_EQ(gate_calls, 0);
  // Without the preflight header OPTIONS reaches /mcp's bearer check.
  auto plain = http_send({"OPTIONS", service.url("/mcp"), {"Origin: https://app.example.com"}});
  EXPECT_EQ(plain.status, 401);
  EXPECT_EQ(gate_calls, 1);
}

// The status varies from row to row (200, 404, 405, or the gate's 401), so it is printed only to
// tell a failing row apart; each answer must still carry "*".
TEST_F(RouterTest, EveryAnswerToARequestWithAnOriginAllowsAnyOrigin) {
  TestService service(options());
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/healthz"},
                                                                              {"GET", "/nope"},
                                                                              {"POST", "/healthz"},
                                                                              {"POST", "/mcp"},
                                                                              {"GET", "/mcp/x"}}) {
    auto r = http_send({method, service.url(path), {"Origin: https://app.example.com"}});
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << method << " " << path << " " << r.status;
  }
}

// Ids are taken from REQUEST_SEQ, which is read before any request. 8 threads times 10 probes,
// plus one 404, make 81 "handled request" events, and 81 distinct ids running from first to first
// + 80 show that none was skipped or reused.
TEST_F(RouterTest, RequestIdsAreUniqueUnderConcurrencyAndHealthProbesLogAtDebug) {
  LogCapture logs("debug");
  TestService service(options());
  const std::uint64_t first = REQUEST_SEQ.load();
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      HttpClient client;
      for (int i = 0; i < kEach; ++i) client.send({"GET", service.url("/healthz?i=1")});
    });
  }
  for (auto& t : threads) t.join();
  // The threads are joined first, so this request's event comes last in the capture; with its
  // trailing slash it is a 404 and not a health probe, so it is logged at INFO.
  http_send({"GET", service.url("/healthz/")});

  auto handled = LogCapture::with_message("handled request");
  ASSERT_EQ(handled.size(), kThreads * kEach + 1u);
  std::set<std::uint64_t> ids;
  for (const auto& e : handled) ids.insert(e["span"]["request_id"].get<std::uint64_t>());
  EXPECT_EQ(ids.size(), handled.size());
  EXPECT_EQ(*ids.begin(), first);
  EXPECT_EQ(*ids.rbegin(), first + kThreads * kEach);
  // The last event is left out here because it is the 404 checked below.
  for (std::size_t i = 0; i + 1 < handled.size(); ++i) {
    EXPECT_EQ(handled[i]["level"], "DEBUG");
    EXPECT_EQ(handled[i]["span"]["name"], "http_request");
    EXPECT_EQ(handled[i]["span"]["path"], "/healthz");  // the query is never logged
    EXPECT_EQ(handled[i]["fields"]["status"], 200);
  }
  EXPECT_EQ(handled.back()["level"], "INFO");
  EXPECT_EQ(handled.back()["span"]["path"], "/healthz/");
  EXPECT_EQ(handled.back()["span"]["method"], "GET");
  EXPECT_EQ(handled.back()["fields"]["status"], 404);
  EXPECT_TRUE(handled.back()["fields"]["latency_ms"].is_number_unsigned());
  // The request trace's own events sit in its "request" span, inside.
  auto finished = LogCapture::with_message("finished processing request");
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(finished.back()["span"]["name"], "request");
  EXPECT_EQ(finished.back()["spans"][0]["name"], "http_request");
}

// At info the probe's DEBUG event is filtered out, so the capture holds exactly one event, the
// 404's, and no trace event from either request.
TEST_F(RouterTest, AtInfoHealthProbesLeaveNoTraceAndOtherRequestsOneEvent) {
  LogCapture logs("info");
  TestService service(options());
  http_send({"GET", service.url("/healthz")});
  http_send({"GET", service.url("/nope")});
  auto events = LogCapture::all();
  ASSERT_EQ(events.size(), 1u) << events.size();
  EXPECT_EQ(events[0]["fields"]["message"], "handled request");
  EXPECT_EQ(events[0]["span"]["path"], "/nope");
}

// The filter also sets velmora_http to info. The throwing handler turns into a 500 with an empty
// body and a single ERROR event, and the following probe shows that the server still answers
// afterwards.
TEST_F(RouterTest, ServerErrorsAreTracedAtError) {
  LogCapture logs("info,velmora_http=info");
  auto o = options();
  o.routes.push_back({http::verb::get, "/boom", [](const HttpRequest&) -> HttpResponse {
                        throw std::runtime_error("broken invariant");
                      }});
  TestService service(std::move(o));
  auto r = http_send({"GET", service.url("/boom")});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  auto failed = LogCapture::with_message("response failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["fields"]["classification"], "Status code: 500 Internal Server Error");
  // The server goes on.
  EXPECT_EQ(http_send({"GET", service.url("/healthz")}).status, 200);
}

// The first send opens a connection and the second reuses it. The gate answers without reading the
// body, and the unread bytes would otherwise sit ahead of the next request on that connection, so
// the answer says Connection: close and the next send opens a new one.
TEST_F(RouterTest, ConnectionsAreKeptAliveButClosedAfterABodyLeftUnread) {
  TestService service(options());
  HttpClient client;
  EXPECT_TRUE(client.send({"GET", service.url("/healthz")}).new_connection);
  EXPECT_FALSE(client.send({"GET", service.url("/healthz")}).new_connection);
  // The bearer check refuses without reading the body: the connection ends.
  auto refused = client.send({"POST", service.url("/mcp"), {"Content-Type: application/json"}, "{}"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_TRUE(client.send({"GET", service.url("/healthz")}).new_connection);
}

// Port 0 lets the system pick a free port. taken keeps holding that port while the loop tries to
// bind it again. Each address must make the constructor throw with exactly the listed message: no
// port or an empty address gives "invalid socket address", a port that is not a number or is above
// 65535 gives "invalid port value".
TEST(HttpServiceBind, ErrorsOfTheBindAddress) {
  HttpService taken("127.0.0.1:0");
  const std::string in_use = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string address;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{in_use, "Address already in use"},
                                         {"127.0.0.1", "invalid socket address"},
                                         {"127.0.0.1:http", "invalid port value"},
                                         {"127.0.0.1:65536", "invalid port value"},
                                         {"", "invalid socket address"}}) {
    try {
      HttpService service(c.address);
      ADD_FAILURE() << c.address << " bound";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.address;
    }
  }
  // A name goes through the resolver; the first address that binds is used.
  HttpService by_name("localhost:0");
  EXPECT_NE(by_name.port(), 0);
}

// A handler that holds its answer until the test lets it go.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// The slow request is already inside its handler when shutdown is fired, so it counts as in
// progress. After release it still gets 200 "done", but with Connection: close, and once stop
// returns a new connection fails, so http_send throws.
TEST_F(RouterTest, ShutdownLetsARequestInProgressFinishAndRefusesNewConnections) {
  auto latch = std::make_shared<Latch>();
  auto o = options();
  o.routes.push_back({http::verb::get, "/slow", [latch](const HttpRequest&) {
                        latch->enter_and_wait();
                        return text_response(http::status::ok, "done");
                      }});
  TestService service(std::move(o));
  auto slow = std::async(std::launch::async, [&] { return http_send({"GET", service.url("/slow")}); });
  latch->wait_entered();
  service.trigger().fire();
  latch->release();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header("Connection"), "close");
  service.stop();
  EXPECT_THROW(http_send({"GET", service.url("/healthz")}), std::runtime_error);
}

// After the grace period the connection of a handler still running is
// closed; the settle step then ends what the handler waits for, and the
// service returns only once the handler has ended: no worker outlives it.
TEST_F(RouterTest, ShutdownClosesWhatIsLeftAfterTheGracePeriodAndJoinsItsWorkers) {
  auto latch = std::make_shared<Latch>();
  auto handler_ended = std::make_shared<std::atomic<bool>>(false);
  auto o = options();
  // The 50 ms sleep after release means handler_ended turns true only well after the latch opens;
  // if stop returned without waiting for the handler, the first expectation below would see false.
  o.routes.push_back({http::verb::get, "/stuck", [latch, handler_ended](const HttpRequest&) {
                        latch->enter_and_wait();
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        *handler_ended = true;
                        return text_response(http::status::ok, "late");
                      }});
  ServiceOptions quick;
  // After 100 ms the still-open /stuck connection is closed, before settle runs.
  quick.shutdown_grace = std::chrono::milliseconds(100);
  std::atomic<bool> closed_before_settle{false};
  std::future<ClientResponse> stuck;
  // settle runs inside stop. It waits up to 10 s for the client's future, which becomes ready when
  // its connection is closed, records whether that happened, and only then releases the handler.
  // stuck is captured by reference and assigned before stop is called, so settle sees it set.
  quick.settle = [&] {
    closed_before_settle = stuck.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    latch->release();
  };
  TestService service(std::move(o), quick);
  stuck = std::async(std::launch::async, [&] { return http_send({"GET", service.url("/stuck")}); });
  latch->wait_entered();
  service.stop();
  EXPECT_TRUE(*handler_ended) << "the service returned while its handler still ran";
  EXPECT_TRUE(closed_before_settle);
  // The connection was closed before any answer came, so the client's send throws instead of
  // returning "late".
  EXPECT_THROW(stuck.get(), std::runtime_error);
}

}  // namespace
}  // namespace velmora_mcp::web
