// `vel mcp serve` under load, as one service for a whole team: a user who
// keeps many tool calls waiting on a slow tracker, clients that hold idle
// connections or unfinished bodies, or register without end, must not take
// the service from the others. Each answer the others need comes within a
// second while the load is held.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/text_cut.hpp"
#include "e2e/mcp_serve_fixture.hpp"
#include "support/fake_tracker.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/process_runner.hpp"
#include "support/raw_connection.hpp"
#include "support/store_seed.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/oauth_as/authorize.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::connections_in_state;
using velmora::testing::http_send;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::kSanitizedBuild;
using velmora::testing::ProcessOptions;
using velmora::testing::ProcessResult;
using velmora::testing::RawConnection;
using velmora::testing::RunningProcess;
using velmora::testing::scaled;
using velmora::testing::timed;
using velmora::testing::unread_bytes;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// What another user may wait for while the load is held (which, were it
// holding that user, would be until the test lets it go), with the room an
// answer needs on a busy machine of two cores.
constexpr auto kAnswerBound = scaled(5s);
constexpr std::string_view kFastHubToken = "hub-token-of-zoe";

// A PKCE challenge of the RFC 7636 form (43 characters).
const std::string kChallenge(43, 'c');

// The tracker as the tool calls meet it: the requests of each bearer token
// in progress now, the most there ever were at once, and all that came. A
// token made slow holds its requests until the test lets them go (or a
// minute passes). The service gives up on a tracker request after 10 s and
// sends it again, while the abandoned one still counts here: a test checks
// its counts well within that time.
class TrackerLoad {
 public:
  struct Counts {
    int now = 0;
    int most = 0;
    int arrived = 0;
  };

  void hold(const std::string& token) {
    std::lock_guard lock(mutex_);
    held_.insert(token);
  }
  void let_go(const std::string& token) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(token);
    }
    changed_.notify_all();
  }
  void let_all_go() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
      ended_ = true;
    }
    changed_.notify_all();
  }

  // The tracker's handler: counts the request in and out, and holds it while
  // its token is held.
  void serve(const std::string& token) {
    std::unique_lock lock(mutex_);
    auto& c = counts_[token];
    ++c.arrived;
    c.most = std::max(c.most, ++c.now);
    all_.most = std::max(all_.most, ++all_.now);
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [&] { return ended_ || !held_.contains(token); });
    --counts_[token].now;
    --all_.now;
    changed_.notify_all();
  }

  Counts of(const std::string& token) {
    std::lock_guard lock(mutex_);
    return counts_[token];
  }
  // Of every token together.
  Counts all() {
    std::lock_guard lock(mutex_);
    return all_;
  }
  // Waits until `done()` holds (true) or `timeout` passes (false).
  template <class P>
  bool wait(P done, Clock::duration timeout = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(counts_); });
  }
  void notify() { changed_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Counts> counts_;
  Counts all_;
  std::set<std::string> held_;
  bool ended_ = false;
};

struct McpCapacity : velmora::testing::McpServeFixture {
  McpCapacity() : McpServeFixture(std::string(kFastHubToken)) {
    serve_timeout = 120s;
    request_timeout = 120s;
  }
  // Held requests end before the tracker (a member of the base) goes.
  ~McpCapacity() override { load->let_all_go(); }

  // Shared with the tracker's handler, which may still run while the fixture
  // goes.
  std::shared_ptr<TrackerLoad> load = std::make_shared<TrackerLoad>();

  void SetUp() override {
    tracker.route("GET", "/api/users/me", [load = load](const HttpRequest& request) {
      load->serve(request.header("Authorization").value_or("").substr(7));
      return HttpResponse::json(200, Json{{"login", "someone"}, {"name", "Someone"}});
    });
  }

  // A signed-in user whose tool calls reach the tracker with `hub_token`;
  // returns the bearer token the user's MCP client sends.
  std::string seed(const std::string& name, const std::string& hub_token) {
    tracker.add_token(hub_token);
    return seed_user(name, hub_token).bearer;
  }

  ClientResponse register_client(const Json& body) const {
    return http_send({"POST", origin() + "/register", {"Content-Type: application/json"}, body.dump()});
  }

  std::string register_loopback_client() const {
    auto r = register_client(Json{{"redirect_uris", {"http://127.0.0.1/cb"}}, {"client_name", "Assistant"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return Json::parse(r.body).value("client_id", "");
  }

  std::string authorize_url(const std::string& client_id, const std::string& challenge) const {
    return origin() + "/authorize?response_type=code&client_id=" + client_id +
           "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb&code_challenge=" + challenge +
           "&code_challenge_method=S256&state=s1";
  }

  ClientResponse token_request(const std::string& client_id) const {
    return http_send({"POST",
                      origin() + "/token",
                      {"Content-Type: application/x-www-form-urlencoded"},
                      "grant_type=authorization_code&code=unknown&client_id=" + client_id +
                          "&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb&code_verifier=" + std::string(43, 'v')});
  }

  // Calls that keep their stream open until they are answered or the
  // service ends; each counts in `started` once its stream has begun.
  struct HeldCalls {
    std::atomic<int> started{0};
    std::vector<std::future<ClientResponse>> calls;

    void wait_all() {
      for (auto& c : calls) c.wait();
    }
  };

  void hold(HeldCalls& held, const std::string& bearer, const std::string& session, int count, int first_id) {
    for (int i = 0; i < count; ++i) {
      ClientRequest request = post(bearer, tool_call(first_id + i, "get_current_user"), session);
      request.on_data = [&held, once = std::make_shared<std::once_flag>(), this](std::string_view) {
        std::call_once(*once, [&] {
          ++held.started;
          load->notify();
        });
      };
      held.calls.push_back(std::async(std::launch::async, [request = std::move(request)] {
        try {
          return http_send(request);
        } catch (const std::exception&) {
          return ClientResponse{};  // the service was stopped under it
        }
      }));
    }
  }

  void kill(std::unique_ptr<RunningProcess>& vel) {
    vel->signal(SIGKILL);
    vel->wait(10s);
  }
};

// Twelve users, each with eight tool calls at the tracker (slow for them)
// and more waiting: a thirteenth user's session set-up and tool call, and
// anonymous registration, authorization and token requests, each answer
// within a second; the tracker never sees more than eight calls of one user
// at once.
TEST_F(McpCapacity, UsersAtTheirCapLeaveEveryoneElseAnswered) {
  constexpr int kBusyUsers = 12;
  constexpr int kCallsPerUser = 10;
  constexpr int kCap = 8;
  std::vector<std::pair<std::string, std::string>> busy;  // bearer, Hub token
  for (int i = 0; i < kBusyUsers; ++i) {
    const std::string hub_token = "hub-token-of-busy-" + std::to_string(i);
    load->hold(hub_token);
    busy.emplace_back(seed("busy" + std::to_string(i), hub_token), hub_token);
  }
  const std::string zoe = seed("zoe", std::string(kFastHubToken));
  auto vel = start(serve_options());
  HeldCalls held;
  for (const auto& [bearer, hub_token] : busy) hold(held, bearer, initialize(bearer), kCallsPerUser, 100);
  ASSERT_TRUE(load->wait([&](std::map<std::string, TrackerLoad::Counts>& seen) {
    for (const auto& user : busy) {
      if (seen[user.second].now < kCap) return false;
    }
    return held.started == kBusyUsers * kCallsPerUser;
  })) << held.started
      << " streams started";

  Clock::duration took{};
  const std::string session = initialize(zoe, &took);
  EXPECT_LT(took, kAnswerBound) << "initialize";
  auto call = timed(took, [&] { return http_send(post(zoe, tool_call(2, "get_current_user"), session)); });
  EXPECT_LT(took, kAnswerBound) << "tool call";
  auto answers = messages_of(call);
  ASSERT_EQ(answers.size(), 1u) << call.body;
  EXPECT_EQ(answers[0]["result"]["isError"], false) << call.body;

  std::string client_id = timed(took, [&] { return register_loopback_client(); });
  EXPECT_LT(took, kAnswerBound) << "register";
  auto authorize = timed(took, [&] { return http_send({"GET", authorize_url(client_id, kChallenge)}); });
  EXPECT_LT(took, kAnswerBound) << "authorize";
  EXPECT_EQ(authorize.status / 100, 3) << authorize.body;
  auto token = timed(took, [&] { return token_request(client_id); });
  EXPECT_LT(took, kAnswerBound) << "token";
  EXPECT_EQ(token.status, 400) << token.body;

  for (const auto& user : busy) EXPECT_EQ(load->of(user.second).most, kCap) << user.second;
  kill(vel);
  load->let_all_go();
  held.wait_all();
}

// 100 calls of one user at once on a tracker slow for that user: eight run,
// 64 wait, and the rest are answered at once with an error to try again
// later; the tracker never sees more than eight.
TEST_F(McpCapacity, AUsersWaitingCallsAreBounded) {
  constexpr int kCalls = 100;
  const std::string slow_token = "hub-token-of-busy";
  load->hold(slow_token);
  const std::string bearer = seed("busy", slow_token);
  auto vel = start(serve_options());
  const std::string session = initialize(bearer);
  HeldCalls calls;
  const auto started = Clock::now();
  hold(calls, bearer, session, kCalls, 10);
  // The answered calls, as they come; the others wait on the tracker.
  int refused = 0;
  std::vector<bool> answered(kCalls, false);
  while (refused < kCalls - 8 - 64 && Clock::now() < started + scaled(3s)) {
    for (int i = 0; i < kCalls; ++i) {
      if (answered[i] || calls.calls[i].wait_for(0s) != std::future_status::ready) continue;
      answered[i] = true;
      auto answers = messages_of(calls.calls[i].get());
      if (answers.size() == 1 &&
          answers[0]["error"] ==
              Json{{"code", -32000}, {"message", "too many tool calls waiting; try again later"}}) {
        ++refused;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(refused, kCalls - 8 - 64);
  EXPECT_EQ(load->of(slow_token).most, 8);
  kill(vel);
  load->let_all_go();
}

// Calls waiting for their user's turn whose client closed the connection
// leave the queue, also when the client sent one more byte (a pipelined
// request) before it went: once the running calls end, the tracker never
// sees them.
TEST_F(McpCapacity, WaitingCallsWhoseClientWentNeverReachTheTracker) {
  const std::string slow_token = "hub-token-of-busy";
  load->hold(slow_token);
  const std::string bearer = seed("busy", slow_token);
  auto vel = start(serve_options());
  const std::string session = initialize(bearer);
  HeldCalls running;
  hold(running, bearer, session, 8, 10);
  ASSERT_TRUE(load->wait([&](auto& seen) { return seen[slow_token].now == 8; }));
  {
    std::vector<RawConnection> gone;
    for (int i = 0; i < 20; ++i) {
      auto request = post(bearer, tool_call(100 + i, "get_current_user"), session);
      std::string text = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
      for (const auto& h : request.headers) text += h + "\r\n";
      text += "Content-Length: " + std::to_string(request.body->size()) + "\r\n\r\n" + *request.body;
      gone.emplace_back(port);
      ASSERT_TRUE(gone.back().send(text));
    }
    // The streams of all twenty have begun; half the clients send one byte
    // more, then all go.
    for (auto& c : gone) {
      std::string head;
      char buf[512];
      while (head.find("id:") == std::string::npos) {
        const auto n = ::recv(c.fd(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        head.append(buf, static_cast<std::size_t>(n));
      }
    }
    for (std::size_t i = 0; i < gone.size(); i += 2) ASSERT_TRUE(gone[i].send("G"));
    // The service has taken the bytes in before the clients go.
    velmora::testing::wait_until_read(port);
  }
  // The service notices each close and closes its side.
  for (int i = 0; i < 250 && connections_in_state(port, "08") > 0; ++i) std::this_thread::sleep_for(20ms);
  load->let_go(slow_token);
  running.wait_all();
  // A later call of the user waits behind whatever is still queued.
  auto last = http_send(post(bearer, tool_call(999, "get_current_user"), session));
  ASSERT_EQ(messages_of(last).size(), 1u) << last.body;
  EXPECT_EQ(load->of(slow_token).arrived, 8 + 1);
  kill(vel);
}

// A cancelled call that still waits for its user's turn leaves the queue at
// once, unanswered, and never reaches the tracker.
TEST_F(McpCapacity, ACancelledWaitingCallLeavesTheQueueUnanswered) {
  const std::string slow_token = "hub-token-of-busy";
  load->hold(slow_token);
  const std::string bearer = seed("busy", slow_token);
  auto vel = start(serve_options());
  const std::string session = initialize(bearer);
  HeldCalls held;
  hold(held, bearer, session, 8, 10);
  ASSERT_TRUE(load->wait([&](auto& seen) { return seen[slow_token].now == 8; }));
  HeldCalls waiting;
  hold(waiting, bearer, session, 1, 99);
  ASSERT_TRUE(load->wait([&](auto&) { return waiting.started == 1; }));

  auto cancel = http_send(
      post(bearer,
           Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 99}}}},
           session));
  EXPECT_EQ(cancel.status, 202);
  ASSERT_EQ(waiting.calls[0].wait_for(scaled(8s)), std::future_status::ready)
      << "the cancelled call still waits";
  auto dropped = waiting.calls[0].get();
  EXPECT_EQ(dropped.status, 200);
  EXPECT_TRUE(messages_of(dropped).empty()) << dropped.body;
  EXPECT_EQ(load->of(slow_token).arrived, 8);

  kill(vel);
  load->let_all_go();
  held.wait_all();
}

// SIGTERM while calls wait on the tracker: after the grace period each of
// them gets the shutdown error on its stream, and the process ends with 0
// within a few seconds.
TEST_F(McpCapacity, SigtermGivesEveryRunningCallTheShutdownError) {
  const std::string slow_token = "hub-token-of-busy";
  load->hold(slow_token);
  const std::string bearer = seed("busy", slow_token);
  auto vel = start(serve_options());
  const std::string session = initialize(bearer);
  HeldCalls held;
  hold(held, bearer, session, 4, 10);
  ASSERT_TRUE(load->wait([&](auto& seen) { return seen[slow_token].now == 4; }));

  const auto signalled = Clock::now();
  vel->signal(SIGTERM);
  ProcessResult r = vel->wait(15s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(took, scaled(8s));
  for (std::size_t i = 0; i < held.calls.size(); ++i) {
    auto response = held.calls[i].get();
    auto answers = messages_of(response);
    ASSERT_EQ(answers.size(), 1u) << response.body;
    EXPECT_EQ(answers[0]["id"], 10 + static_cast<int>(i));
    EXPECT_EQ(
        answers[0]["error"],
        (Json{{"code", -32603}, {"message", "server is shutting down; nothing was created or changed"}}));
  }
}

// Every tool that changes the tracker, its change sent and held at the
// tracker when SIGTERM's grace ends: its answer says that the call may have
// been carried out and names what it changed, so that its client neither
// takes it for undone nor makes it again blindly. A call held at its first
// read, before any change went out, says that nothing was created or
// changed. A change whose answer's status has come, its body held, says
// what the tracker answered: a refusal made nothing, a server error may
// have made it, a success made it; and so does a change made whose 10 MiB
// answer its call waits for memory to read, its user's part held by
// downloads at the tracker. A refusal of 10 MiB beside it never waits: the
// call holds no more of it than its quote, and is answered at once with the
// tracker's own words and the count of every byte left out.
TEST_F(McpCapacity, ACallRunningAtTheGracesEndSaysWhetherItsChangeWasSent) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::string work_item;
  tracker.with_state([&](velmora::testing::TrackerState& s) {
    s.add_user("ann", "Ann", "ann@example.com");
    s.add_project("DEMO", "Demo");
    for (const char* summary : {"First", "Second", "Third"}) s.add_issue("DEMO", summary);
    s.add_link_type("Depend", "depends on", "is required for");
    s.add_article(s.projects.front().id, "Runbook", "Steps");
    s.add_article(s.projects.front().id, "Old", "Gone");
    s.add_sprint(s.add_board("Board"), "Sprint 1", true);
    work_item = s.add_work_item("DEMO-1", 1700000000000, 30, "Review");
    s.attachments.push_back({"DEMO-1", "72-1", "log.txt", "text/plain", "hi"});
    s.attachments.push_back({"DEMO-2", "73-1", "large.bin", "application/octet-stream", "hi"});
  });
  // The tracker takes each request (a change is made), then holds its
  // answer: every change, and every request of the reader; an answer
  // scripted below is held after its first bytes instead.
  auto gate = std::make_shared<velmora::testing::Gate>(false);
  struct Opens {
    std::shared_ptr<velmora::testing::Gate> gate;
    ~Opens() { gate->set(true); }
  } opens{gate};
  const auto held = [gate](HttpResponse answer) {
    return std::move(answer.held_after(1024, [gate] { gate->pass(); }));
  };
  const std::string shutting = "the server is shutting down before its result could be sent";
  struct Row {
    const char* tool;
    Json arguments;
    std::string named;
    // The tracker's answer to its change, held after its first bytes; none:
    // held before it answers.
    std::optional<HttpResponse> answer = std::nullopt;
    // Its answer's message; empty: that it may have been carried out.
    std::string message = "";
  };
  const std::vector<Row> rows = {
      {"create_issue",
       {{"project_short_name", "DEMO"}, {"summary", "Fourth"}},
       R"(issue "Fourth" in project DEMO)"},
      {"update_issue", {{"issue_id", "DEMO-1"}, {"summary", "Renamed"}}, "issue DEMO-1"},
      {"delete_issue", {{"issue_id", "DEMO-3"}}, "issue DEMO-3"},
      {"apply_command", {{"issue_id", "DEMO-1"}, {"command", "State Fixed"}}, "a command on issue DEMO-1"},
      {"add_issue_attachment",
       {{"issue_id", "DEMO-1"}, {"content", "aGk="}, {"filename", "b.txt"}},
       "an attachment on issue DEMO-1"},
      {"delete_issue_attachment",
       {{"issue_id", "DEMO-1"}, {"attachment_id", "72-1"}},
       "attachment 72-1 on issue DEMO-1"},
      {"link_issues",
       {{"issue_id", "DEMO-1"}, {"link_type", "depends on"}, {"target_issue_id", "DEMO-2"}},
       "a link from issue DEMO-1 to issue DEMO-2"},
      {"remove_issue_link",
       {{"issue_id", "DEMO-2"}, {"link_type", "depends on"}, {"target_issue_id", "DEMO-1"}},
       "a link from issue DEMO-2 to issue DEMO-1"},
      {"set_issue_schedule", {{"issue_id", "DEMO-2"}, {"estimation_minutes", 90}}, "issue DEMO-2"},
      {"add_comment", {{"issue_id", "DEMO-1"}, {"text", "Seen"}}, "a comment on issue DEMO-1"},
      {"add_work_item",
       {{"issue_id", "DEMO-1"}, {"minutes", 30}, {"description", "Review"}},
       "a work item on issue DEMO-1"},
      {"delete_work_item",
       {{"issue_id", "DEMO-1"}, {"work_item_id", work_item}},
       "work item " + work_item + " on issue DEMO-1"},
      {"create_article",
       {{"project_short_name", "DEMO"}, {"summary", "Guide"}, {"content", "Steps"}},
       R"(article "Guide" in project DEMO)"},
      {"update_article", {{"id", "DEMO-A-1"}, {"summary", "Guide"}}, "article DEMO-A-1"},
      {"delete_article", {{"id", "DEMO-A-2"}}, "article DEMO-A-2"},
      {"set_issue_sprint",
       {{"issue_id", "DEMO-2"}, {"board_name", "Board"}, {"sprint_name", "Sprint 1"}},
       "issue DEMO-2"},
      {"update_article",
       {{"id", "DEMO-A-3"}, {"summary", "Refused"}},
       "article DEMO-A-3",
       held(
           HttpResponse::json(403, Json{{"error", "denied"}, {"error_description", std::string(kMiB, 'd')}})),
       "the tracker refused the change with HTTP 403, but " + shutting + "; nothing was created or changed"},
      {"update_article",
       {{"id", "DEMO-A-4"}, {"summary", "Failed"}},
       "article DEMO-A-4",
       held(HttpResponse::html(502, "<html>" + std::string(kMiB, 'g') + "</html>")),
       "the tracker failed the change with HTTP 502, but " + shutting +
           "; it may have created or changed article DEMO-A-4"},
      {"update_article",
       {{"id", "DEMO-A-5"}, {"summary", "Made"}},
       "article DEMO-A-5",
       held(HttpResponse::json(200, Json{{"id", "1-5"},
                                         {"idReadable", "DEMO-A-5"},
                                         {"summary", "Made"},
                                         {"content", std::string(kMiB, 'm')}})),
       "the call was carried out, but " + shutting + "; it created or changed article DEMO-A-5"},
  };
  // Three users hold the rows' calls, all running at once; a fourth one's
  // call is held at its first request, a read. A fifth user's downloads
  // hold 88 MiB of its 96 MiB part at the tracker, each buffer taken at
  // its announced length from its first bytes; its update_article is then
  // made, answered with a 10 MiB echo, which the call waits for memory to
  // read; another is refused with a 10 MiB body, quoted at once.
  const std::string reader_token = "hub-token-of-reader";
  const std::vector<std::string> bearers = {seed("alpha", "hub-token-of-alpha"),
                                            seed("beta", "hub-token-of-beta"),
                                            seed("carol", "hub-token-of-carol")};
  const std::string reader = seed("reader", reader_token);
  const std::string filler = seed("dave", "hub-token-of-dave");
  constexpr int kDownloads = 4;
  std::set<std::string> scripted;
  for (const auto& row : rows) {
    if (!row.answer) continue;
    const std::string path = "/api/articles/" + row.arguments["id"].get<std::string>();
    tracker.script("POST", path, {*row.answer});
    scripted.insert(path);
  }
  const std::vector<HttpResponse> downloads(
      kDownloads, held(HttpResponse::bytes(200, std::string(1024, 'b'), "application/octet-stream")
                           .with_header("Content-Length", std::to_string(22 * kMiB))));
  tracker.script("GET", "/api/files/attachments/73-1", downloads);
  tracker.script("POST", "/api/articles/DEMO-A-6",
                 {HttpResponse::json(200, Json{{"id", "1-6"},
                                               {"idReadable", "DEMO-A-6"},
                                               {"summary", "Made"},
                                               {"content", std::string(10 * kMiB, 'm')}})});
  scripted.insert("/api/articles/DEMO-A-6");
  std::string denied = R"({"error":"denied", "details":["a", "b"], "error_description":")";
  denied.resize(10 * kMiB - 2, 'd');
  denied += "\"}";
  tracker.script("POST", "/api/articles/DEMO-A-7", {HttpResponse::text(403, denied, "application/json")});
  scripted.insert("/api/articles/DEMO-A-7");
  tracker.server().set_pacer([gate, reader_token, scripted](const HttpRequest& request) {
    if (scripted.contains(request.path)) return std::chrono::milliseconds(0);
    if (request.method != "GET" || request.header("Authorization") == "Bearer " + reader_token) gate->pass();
    return std::chrono::milliseconds(0);
  });
  auto vel = start(serve_options());
  std::vector<std::future<ClientResponse>> calls;
  auto send = [&](const std::string& bearer, const std::string& session, int id, const char* tool,
                  Json arguments) {
    ClientRequest request = post(bearer, tool_call(id, tool, std::move(arguments)), session);
    calls.push_back(
        std::async(std::launch::async, [request = std::move(request)] { return http_send(request); }));
  };
  const std::string filler_session = initialize(filler);
  for (int i = 0; i < kDownloads; ++i) {
    send(filler, filler_session, 200 + i, "get_issue_attachment",
         Json{{"issue_id", "DEMO-2"}, {"attachment_id", "73-1"}});
  }
  ASSERT_TRUE(gate->wait_for(kDownloads, 60s)) << gate->arrived() << " held";
  send(filler, filler_session, 300, "update_article", Json{{"id", "DEMO-A-6"}, {"summary", "Made"}});
  std::vector<std::string> sessions;
  for (const auto& bearer : bearers) sessions.push_back(initialize(bearer));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    send(bearers[i % 3], sessions[i % 3], 100 + static_cast<int>(i), rows[i].tool, rows[i].arguments);
  }
  send(reader, initialize(reader), 99, "create_article",
       Json{{"project_short_name", "DEMO"}, {"summary", "Unsent"}, {"content", "Steps"}});
  ASSERT_TRUE(gate->wait_for(kDownloads + static_cast<int>(rows.size()) + 1, 60s))
      << gate->arrived() << " held";
  ASSERT_TRUE(vel->wait_for_stderr("a request that has reached the tracker waits for memory", 60s))
      << vel->err();
  {
    SCOPED_TRACE("a refusal of 10 MiB beside it");
    ClientRequest refused =
        post(filler, tool_call(301, "update_article", Json{{"id", "DEMO-A-7"}, {"summary", "Refused"}}),
             filler_session);
    // Well before the held downloads stall out and give their room back.
    refused.timeout = 10s;
    const auto quoted = messages_of(http_send(refused));
    EXPECT_EQ(quoted.size(), 1u);
    const std::string message = quoted.size() == 1 ? quoted[0]["error"].value("message", "") : "";
    EXPECT_TRUE(message.starts_with("HTTP 403 from " + tracker.base_url() + "/api/articles/DEMO-A-7"))
        << message.substr(0, 300);
    EXPECT_TRUE(
        message.ends_with(": " + denied.substr(0, 2048) + velmora::text::left_out(denied.size() - 2048)))
        << message.substr(0, 300);
  }

  vel->signal(SIGTERM);
  ProcessResult r = vel->wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto error_of = [&](std::size_t call, int id) {
    auto response = calls[call].get();
    auto answers = messages_of(response);
    EXPECT_EQ(answers.size(), 1u) << response.body.substr(0, 600);
    if (answers.size() != 1) return Json();
    EXPECT_EQ(answers[0]["id"], id);
    return answers[0]["error"];
  };
  const std::string nothing = "server is shutting down; nothing was created or changed";
  for (int i = 0; i < kDownloads; ++i) {
    SCOPED_TRACE("a download");
    EXPECT_EQ(error_of(static_cast<std::size_t>(i), 200 + i), (Json{{"code", -32603}, {"message", nothing}}));
  }
  {
    SCOPED_TRACE("a change made, its answer waiting for memory");
    EXPECT_EQ(error_of(kDownloads, 300), (Json{{"code", -32603},
                                               {"message", "the call was carried out, but " + shutting +
                                                               "; it created or changed article DEMO-A-6"}}));
  }
  for (std::size_t i = 0; i <= rows.size(); ++i) {
    const bool read_only = i == rows.size();
    SCOPED_TRACE(read_only ? "held at a read" : rows[i].tool + std::string(" ") + rows[i].named);
    const std::string message =
        read_only ? nothing
        : !rows[i].message.empty()
            ? rows[i].message
            : "server is shutting down; the call may have been carried out: it may have created or changed " +
                  rows[i].named;
    EXPECT_EQ(error_of(kDownloads + 1 + i, read_only ? 99 : 100 + static_cast<int>(i)),
              (Json{{"code", -32603}, {"message", message}}));
  }
  // Each change reached the tracker once; the reader's none.
  std::size_t changes = 0;
  for (const auto& request : tracker.requests()) changes += request.method == "GET" ? 0 : 1;
  EXPECT_EQ(changes, rows.size() + 2);
}

// set_issue_schedule on a project whose date field has another type than
// the first guess: the tracker refuses its first POST with 400, and the
// client sends it again with the field's own type. At the grace's end the
// change is named by what its retry was answered: made, when the call is
// then held at its next change (no status yet) or at a read after its next
// change was refused; when the retry itself is held, it may have been made.
TEST_F(McpCapacity, AChangeSentAgainIsNamedByWhatItsRetryWasAnswered) {
  tracker.with_state([](velmora::testing::TrackerState& s) {
    s.add_project("DEMO", "Demo");
    // A date kept in a plain field.
    s.projects.front().custom_fields.push_back(
        velmora::testing::TrackerState::project_field("SimpleProjectCustomField", "Planned", "string"));
    for (const char* summary : {"First", "Second", "Third"}) s.add_issue("DEMO", summary);
  });
  auto gate = std::make_shared<velmora::testing::Gate>(false);
  struct Opens {
    std::shared_ptr<velmora::testing::Gate> gate;
    ~Opens() { gate->set(true); }
  } opens{gate};
  const std::string shutting = "the server is shutting down before its result could be sent";
  struct Row {
    const char* user;
    Json arguments;
    // The request held before the tracker answers it, and how many of the
    // same the call sends before it.
    std::string held;
    int after;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"alpha",
       {{"issue_id", "DEMO-1"},
        {"due_date", "2026-03-02"},
        {"due_date_field", "Planned"},
        {"estimation_minutes", 90}},
       "POST /api/commands",
       0,
       "server is shutting down; the call may have been carried out: it created or changed issue DEMO-1"},
      {"beta",
       {{"issue_id", "DEMO-2"}, {"due_date", "2026-03-02"}, {"due_date_field", "Planned"}},
       "POST /api/issues/DEMO-2",
       1,
       "server is shutting down; the call may have been carried out: it may have created or changed issue DEMO-2"},
      {"carol",
       {{"issue_id", "DEMO-3"},
        {"start_date", "2026-03-01"},
        {"start_date_field", "Planned"},
        {"due_date", "2026-03-02"},
        {"due_date_field", "Planned"}},
       "GET /api/admin/projects",
       1,
       "the tracker refused the call's last change with HTTP 400, but " + shutting +
           "; it created or changed issue DEMO-3"},
  };
  struct Seen {
    std::mutex mutex;
    std::map<std::string, int> requests;
    std::map<std::string, int> held;
  };
  auto seen = std::make_shared<Seen>();
  std::vector<std::string> bearers;
  for (const auto& row : rows) {
    const std::string token = std::string("hub-token-of-") + row.user;
    bearers.push_back(seed(row.user, token));
    seen->held["Bearer " + token + " " + row.held] = row.after;
  }
  tracker.server().set_pacer([gate, seen](const HttpRequest& request) {
    const std::string key =
        request.header("Authorization").value_or("") + " " + request.method + " " + request.path;
    bool holds = false;
    {
      std::lock_guard lock(seen->mutex);
      const auto held = seen->held.find(key);
      holds = held != seen->held.end() && seen->requests[key]++ == held->second;
    }
    if (holds) gate->pass();
    return std::chrono::milliseconds(0);
  });
  auto vel = start(serve_options());
  std::vector<std::future<ClientResponse>> calls;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ClientRequest request =
        post(bearers[i], tool_call(10 + static_cast<int>(i), "set_issue_schedule", rows[i].arguments),
             initialize(bearers[i]));
    calls.push_back(
        std::async(std::launch::async, [request = std::move(request)] { return http_send(request); }));
  }
  ASSERT_TRUE(gate->wait_for(static_cast<int>(rows.size()), 60s)) << gate->arrived() << " held";

  vel->signal(SIGTERM);
  ProcessResult r = vel->wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].user);
    const auto response = calls[i].get();
    const auto answers = messages_of(response);
    ASSERT_EQ(answers.size(), 1u) << response.body;
    EXPECT_EQ(answers[0]["error"], (Json{{"code", -32603}, {"message", rows[i].message}}));
  }
  // The retries answered with a success made their change.
  tracker.with_state([](velmora::testing::TrackerState& s) {
    EXPECT_EQ(s.date_shown("DEMO-1", "Planned", 0), "2026-03-02");
    EXPECT_EQ(s.date_shown("DEMO-3", "Planned", 0), "2026-03-01");
  });
}

// Twenty shutdowns while tool calls wait on the tracker past the grace period,
// their answers coming around the moment the process ends: every one exits
// with 0, never by a signal.
TEST_F(McpCapacity, ShutdownsUnderLoadAllExitWithZero) {
  constexpr int kServices = 20;                            // at once
  constexpr int kUsers = 4;                                // per service, each with one call
  std::vector<std::pair<std::string, std::string>> users;  // bearer, Hub token
  for (int u = 0; u < kUsers; ++u) {
    const std::string hub_token = "hub-token-of-user-" + std::to_string(u);
    users.emplace_back(seed("user" + std::to_string(u), hub_token), hub_token);
    load->hold(hub_token);
  }
  const int own_port = port;
  std::vector<velmora::testing::ReservedPort> ports(kServices);
  std::vector<std::unique_ptr<RunningProcess>> services;
  HeldCalls held;
  for (int i = 0; i < kServices; ++i) {
    port = ports[static_cast<std::size_t>(i)].number();
    services.push_back(start(serve_options()));
    for (const auto& [bearer, hub_token] : users) hold(held, bearer, initialize(bearer), 1, 10);
  }
  port = own_port;
  // At least: on a slow machine the first calls' requests can time out (and
  // be sent again) before the last service has started.
  ASSERT_TRUE(load->wait([&](auto& seen) {
    int in_flight = 0;
    for (const auto& user : users) in_flight += seen[user.second].now;
    return in_flight >= kServices * kUsers;
  }));
  for (auto& vel : services) vel->signal(SIGTERM);
  // The tracker answers one user after another across the end of the grace
  // period (5 s).
  std::this_thread::sleep_for(4500ms);
  for (const auto& user : users) {
    load->let_go(user.second);
    std::this_thread::sleep_for(400ms);
  }
  for (auto& vel : services) {
    const ProcessResult r = vel->wait(scaled(20s));
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  held.wait_all();
}

// The soft open-file limit of 1,024 (a systemd default) is raised to the hard
// limit at start-up and logged; with the hard limit at 1,024 too, the
// connection cap closes the idlest connection for a new one. Either way
// 1,100 connections that send nothing leave the service answering.
TEST_F(McpCapacity, IdleConnectionsDoNotLockOthersOut) {
  constexpr int kIdle = 1'100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kIdle + 256) {
    GTEST_SKIP() << "this test needs " << kIdle + 256 << " open files";
  }
  rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Case {
    std::optional<unsigned> hard;
    std::string logged;
  };
  // An unlimited hard limit is raised to the kernel's ceiling.
  const std::string hard_now =
      own.rlim_max == RLIM_INFINITY ? "" : std::to_string(own.rlim_max) + " was=1024";
  for (const Case& c : {Case{std::nullopt, "raised the open-file limit limit=" + hard_now},
                        Case{1024u, "open-file limit limit=1024 was=1024 max_connections=612"}}) {
    SCOPED_TRACE(c.logged);
    auto options = serve_options();
    options.open_files_soft_limit = 1024;
    options.open_files_hard_limit = c.hard;
    auto vel = start(options);
    EXPECT_NE(vel->err().find(c.logged), std::string::npos) << vel->err();

    std::vector<RawConnection> idle;
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) idle.emplace_back(port);
    Clock::duration took{};
    auto health = timed(took, [&] { return http_send({"GET", origin() + "/healthz"}); });
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(took, kAnswerBound) << "healthz";
    auto registered =
        timed(took, [&] { return register_client(Json{{"redirect_uris", {"http://127.0.0.1/cb"}}}); });
    EXPECT_EQ(registered.status, 201) << registered.body;
    EXPECT_LT(took, kAnswerBound) << "register";
    idle.clear();
    vel->signal(SIGKILL);
    vel->wait(10s);
  }
}

// At a hard open-file limit of 1,024, 600 connections that send nothing
// come first, then 32 users each send 8 tool calls while the tracker holds
// them: the service runs no more tool calls at once than it has kept
// descriptors for (the others wait for a thread), and every call gets its
// result, none a transport error for want of a descriptor. Below the
// fewest descriptors the service can work with, it refuses to start and
// says what it needs.
TEST_F(McpCapacity, ToolCallsNeverRunOutOfDescriptors) {
  constexpr int kIdle = 600;
  constexpr int kUsers = 32;
  constexpr int kCallsPerUser = 8;
  if (!velmora::testing::raise_own_open_files(4'000)) GTEST_SKIP() << "this test needs 4,000 open files";
  {
    auto options = serve_options();
    options.open_files_soft_limit = 256;
    options.open_files_hard_limit = 256;
    RunningProcess vel(options);
    ProcessResult r = vel.wait(20s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("the open-file limit (256) is too low for the HTTP service: it needs at least 272"),
              std::string::npos)
        << r.err;
  }

  std::vector<std::pair<std::string, std::string>> users;  // bearer, Hub token
  for (int i = 0; i < kUsers; ++i) {
    const std::string hub_token = "hub-token-of-user-" + std::to_string(i);
    load->hold(hub_token);
    users.emplace_back(seed("user" + std::to_string(i), hub_token), hub_token);
  }
  auto options = serve_options();
  options.open_files_soft_limit = 1024;
  options.open_files_hard_limit = 1024;
  auto vel = start(options);
  std::vector<std::string> sessions;
  for (const auto& user : users) sessions.push_back(initialize(user.first));
  std::vector<RawConnection> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) idle.emplace_back(port);
  velmora::testing::wait_until_read(port);

  HeldCalls calls;
  for (std::size_t i = 0; i < users.size(); ++i) hold(calls, users[i].first, sessions[i], kCallsPerUser, 10);
  // Every thread holds its call at the tracker, or the calls that could not
  // reach it have ended; and every call has reached the service.
  load->wait(
      [&](std::map<std::string, TrackerLoad::Counts>& seen) {
        int at_tracker = 0;
        int ended = 0;
        for (const auto& [token, counts] : seen) at_tracker += counts.now;
        for (auto& c : calls.calls) ended += c.wait_for(0s) == std::future_status::ready;
        return at_tracker + ended >= 102 && calls.started + ended >= kUsers * kCallsPerUser;
      },
      scaled(20s));
  // Time for a thread beyond those the descriptors were kept for to take a
  // waiting call to the tracker, were there one.
  std::this_thread::sleep_for(500ms);
  const int most = load->all().most;
  load->let_all_go();
  int errors = 0;
  std::string first_error;
  for (auto& c : calls.calls) {
    auto response = c.get();
    auto answers = messages_of(response);
    if (answers.size() == 1 && answers[0]["result"]["isError"] == false) continue;
    if (errors++ == 0) first_error = response.body;
  }
  EXPECT_EQ(errors, 0) << "of " << kUsers * kCallsPerUser << " calls; the first: " << first_error;
  EXPECT_LE(most, 102);
  kill(vel);
}

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// 100 anonymous clients each sending a 4 MiB body short of its last byte:
// past the bound, the bodies longest without a new byte are ended with 503
// and Retry-After, resident memory stays below 200 MiB, and small requests
// are still answered.
TEST_F(McpCapacity, UnfinishedBodiesStayWithinTheirBound) {
  constexpr int kClients = 100;
  constexpr std::size_t kBody = 4 * 1024 * 1024;
  auto vel = start(serve_options());
  const std::string head =
      "POST /token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(kBody) +
      "\r\n\r\n";
  const std::string body(kBody - 1, 'a');
  std::mutex mutex;
  std::vector<RawConnection> connections;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawConnection c(port);
      if (c.send(head)) c.send(body);
      std::lock_guard lock(mutex);
      connections.push_back(std::move(c));
    });
  }
  for (auto& t : clients) t.join();
  // The service has read all that was sent, then memory is measured.
  for (int i = 0; i < 200 && unread_bytes(port) > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(unread_bytes(port), 0u);
  // A sanitizer's shadow memory multiplies what the service holds: the bound
  // speaks of a plain build.
  if (!kSanitizedBuild) {
    EXPECT_LT(resident_kib(vel->pid()), 200u * 1024);
  }

  Clock::duration took{};
  auto health = timed(took, [&] { return http_send({"GET", origin() + "/healthz"}); });
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(took, kAnswerBound);
  auto registered = register_client(Json{{"redirect_uris", {"http://127.0.0.1/cb"}}});
  EXPECT_EQ(registered.status, 201) << registered.body;

  std::size_t ended = 0;
  for (auto& c : connections) {
    const std::string answer = c.read_available();
    if (answer.empty()) continue;
    ++ended;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer.substr(0, 200);
  }
  EXPECT_GT(ended, 0u);
  EXPECT_LT(ended, connections.size()) << "every body was ended";
}

// A request line or head that cannot be read gets 400, a head over the limit
// 431, and then the connection closes.
TEST_F(McpCapacity, UnreadableAndOversizedHeadsAreAnswered) {
  auto vel = start(serve_options());
  const struct {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nBroken header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    conn.send(c.request);
    const auto received = conn.read_until_close(10s);
    const std::string& answer = received.bytes;
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.request.substr(0, 60) << " got: " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(received.closed) << c.request.substr(0, 60);
  }
}

// The bearer check of /mcp reads only the head: an anonymous client gets 401
// before it may send a byte of a body of the largest size.
TEST_F(McpCapacity, AnAnonymousMcpRequestIsRefusedFromItsHead) {
  auto vel = start(serve_options());
  RawConnection conn(port);
  ASSERT_TRUE(conn.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
                        "\r\nContent-Length: " +
                        std::to_string(velmora_mcp::web::kMcpBodyLimit) + "\r\n\r\n"));
  const auto answer = conn.read_until_close(10s);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 401 ")) << answer.bytes;
  EXPECT_TRUE(answer.closed) << "the unread body leaves the connection open";
}

// The bounds of registration: the body, the name, the redirect URIs; and the
// form of a PKCE challenge at /authorize.
TEST_F(McpCapacity, RegistrationAndChallengeBoundsAreEnforced) {
  auto vel = start(serve_options());
  const std::string name_at_bound(256, 'n');
  const struct {
    std::string what;
    Json body;
    long status;
    std::string error;
  } cases[] = {
      {"name at its bound", Json{{"redirect_uris", {"http://127.0.0.1/cb"}}, {"client_name", name_at_bound}},
       201, ""},
      {"name over its bound",
       Json{{"redirect_uris", {"http://127.0.0.1/cb"}}, {"client_name", name_at_bound + "n"}}, 400,
       "invalid_client_metadata"},
      {"CR LF in a redirect URI", Json{{"redirect_uris", {"http://127.0.0.1/cb\r\nX: y"}}}, 400,
       "invalid_redirect_uri"},
      {"a leading space", Json{{"redirect_uris", {" http://127.0.0.1/cb"}}}, 400, "invalid_redirect_uri"},
      {"a space inside", Json{{"redirect_uris", {"http://127.0.0.1/c b"}}}, 400, "invalid_redirect_uri"},
      {"a fragment", Json{{"redirect_uris", {"http://127.0.0.1/cb#frag"}}}, 400, "invalid_redirect_uri"},
      {"a tab", Json{{"redirect_uris", {"http://127.0.0.1/\tcb"}}}, 400, "invalid_redirect_uri"},
      {"a redirect URI no sign-in could carry",
       Json{{"redirect_uris", {"http://127.0.0.1/" + std::string(744, 'p')}}}, 400, "invalid_redirect_uri"},
  };
  for (const auto& c : cases) {
    auto r = register_client(c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(r.body).value("error", ""), c.error) << c.what;
    }
  }
  auto huge =
      register_client(Json{{"redirect_uris", {"http://127.0.0.1/cb"}}, {"x", std::string(64 * 1024, 'x')}});
  EXPECT_EQ(huge.status, 413) << "a body over 64 KiB";

  const std::string client_id = register_loopback_client();
  const struct {
    std::string challenge;
    bool accepted;
  } challenges[] = {
      {kChallenge, true},
      {std::string(128, 'A'), true},
      {"aZ09-._~" + std::string(35, 'x'), true},
      {"", false},
      {std::string(42, 'c'), false},
      {std::string(129, 'c'), false},
      {std::string(42, 'c') + "%2B", false},  // '+'
      {std::string(42, 'c') + "%3D", false},  // '='
  };
  for (const auto& c : challenges) {
    auto r = http_send({"GET", authorize_url(client_id, c.challenge)});
    const std::string location = r.header("Location").value_or("");
    EXPECT_EQ(r.status / 100, 3) << c.challenge << ": " << r.body;
    if (c.accepted) {
      EXPECT_TRUE(location.starts_with("http://127.0.0.1:9/hub")) << c.challenge << ": " << location;
    } else {
      EXPECT_EQ(location, "http://127.0.0.1/cb?error=invalid_request&state=s1") << c.challenge;
    }
  }
}

// A store that has aged: 10,000 registrations never used and 400,000 tokens,
// a quarter of them expired two days ago. The service answers /healthz
// within 5 s of its start; registrations answer within 200 ms and a /token
// beside them within a second, never 500; the start-up housekeeping deletes
// the codes and tokens expired two days ago and keeps the younger ones.
TEST_F(McpCapacity, AnAgedStoreKeepsStartUpAndRegistrationFast) {
  constexpr int kUnusedClients = 10'000;
  constexpr int kTokens = 400'000;
  constexpr std::int64_t kDay = 24 * 3600;
  const std::int64_t now = velmora_mcp::db::now_unix();
  const auto expires_at = [&](int i) { return i % 4 == 0 ? now - 2 * kDay : now + 3600; };
  {
    auto pool = velmora_mcp::db::open("sqlite://" + database.string());
    const auto user = velmora_mcp::db::upsert_user(pool, "hub-ann", "ann@example.com", "Ann", false).id;
    velmora_mcp::db::insert_oauth_client(pool, "used", std::nullopt, R"(["http://127.0.0.1/cb"])", "Used",
                                         std::nullopt);
    for (const auto& [code, expiry] : {std::pair{"old-code", now - 2 * kDay}, {"young-code", now - 3600}}) {
      velmora_mcp::db::insert_authorization_code(pool, code, "used", user, "http://127.0.0.1/cb", kChallenge,
                                                 std::nullopt, expiry, 64);
    }
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    SQLite::Statement client(
        db, "INSERT INTO oauth_clients (client_id, redirect_uris, created_at) VALUES (?, '[]', ?)");
    for (int i = 0; i < kUnusedClients; ++i) {
      client.bind(1, "unused-" + std::to_string(i));
      client.bind(2, now);
      client.exec();
      client.reset();
    }
    for (const char* table : {"access_tokens", "refresh_tokens"}) {
      SQLite::Statement token(db,
                              std::string("INSERT INTO ") + table +
                                  " (token_hash, client_id, user_id, expires_at) VALUES (?, 'used', ?, ?)");
      for (int i = 0; i < kTokens / 2; ++i) {
        token.bind(1, std::string(table) + std::to_string(i));
        token.bind(2, user);
        token.bind(3, expires_at(i));
        token.exec();
        token.reset();
      }
    }
    tx.commit();
  }

  const auto started = Clock::now();
  RunningProcess vel(serve_options());
  ClientResponse health;
  while (Clock::now() - started < scaled(5s)) {
    try {
      health = http_send({"GET", origin() + "/healthz"});
    } catch (const std::exception&) {
      health = ClientResponse{};  // not listening yet
    }
    if (health.status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(health.status, 200) << "no answer within 5 s of the start\n" << vel.err();

  // Registrations one after another and a token request beside them, while
  // the housekeeping of the start may still run.
  auto token = std::async(std::launch::async, [this] {
    Clock::duration took{};
    const long status = timed(took, [this] { return token_request("used"); }).status;
    return std::pair{took, status};
  });
  for (int i = 0; i < 5; ++i) {
    Clock::duration took{};
    auto registered =
        timed(took, [this] { return register_client(Json{{"redirect_uris", {"http://127.0.0.1/cb"}}}); });
    EXPECT_EQ(registered.status, 201) << registered.body;
    // The service answers within 200 ms on a quiet machine; a registration
    // held by a sweep that scans takes seconds. The room is a busy
    // two-core machine's.
    EXPECT_LT(took, scaled(1s)) << "register";
  }
  const auto [token_took, token_status] = token.get();
  EXPECT_EQ(token_status, 400);
  EXPECT_LT(token_took, scaled(1s)) << "token";

  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  const std::string count_expired =
      "SELECT (SELECT COUNT(*) FROM access_tokens WHERE expires_at < " + std::to_string(now - kDay) +
      ") + (SELECT COUNT(*) FROM refresh_tokens WHERE expires_at < " + std::to_string(now - kDay) + ")";
  for (int i = 0; i < 1500 && db.execAndGet(count_expired).getInt() > 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(db.execAndGet(count_expired).getInt(), 0);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM access_tokens").getInt(), kTokens / 2 * 3 / 4);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM refresh_tokens").getInt(), kTokens / 2 * 3 / 4);
  EXPECT_EQ(db.execAndGet("SELECT group_concat(code_hash) FROM authorization_codes").getString(),
            "young-code");
  vel.signal(SIGKILL);
  vel.wait(10s);
}

std::uintmax_t store_bytes(const fs::path& database) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    auto size = fs::file_size(database.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

// 200 registrations with the largest bodies allowed grow the store by less
// than 10 MB; a client left unused for a day goes at start-up, one that
// received a code stays: also at the next start, once its code and tokens
// (expired long ago) have been purged, and it is still known to /authorize.
TEST_F(McpCapacity, RegistrationsCannotFillTheDisk) {
  {
    auto pool = velmora_mcp::db::open("sqlite://" + database.string());
    const auto user = velmora_mcp::db::upsert_user(pool, "hub-ann", "ann@example.com", "Ann", false).id;
    for (const char* id : {"stale", "stale-but-used"}) {
      velmora_mcp::db::insert_oauth_client(pool, id, std::nullopt, R"(["http://127.0.0.1/cb"])", "Old",
                                           std::nullopt);
    }
    velmora_mcp::db::insert_authorization_code(pool, "code-hash", "stale-but-used", user,
                                               "http://127.0.0.1/cb", kChallenge, std::nullopt, 0, 64);
    velmora_mcp::db::insert_access_token(pool, "access-hash", "stale-but-used", user, std::nullopt, 0);
    velmora_mcp::db::insert_refresh_token(pool, "refresh-hash", "stale-but-used", user, 0, std::nullopt);
  }
  auto age = [&](const std::string& id) {
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE oauth_clients SET created_at = created_at - 25 * 3600 WHERE client_id = '" + id + "'");
  };
  auto exists = [&](const std::string& id) {
    auto pool = velmora_mcp::db::open("sqlite://" + database.string());
    return velmora_mcp::db::get_oauth_client(pool, id).has_value();
  };
  auto grants_of = [&](const std::string& id) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    return db
        .execAndGet("SELECT (SELECT COUNT(*) FROM authorization_codes WHERE client_id = '" + id +
                    "') + (SELECT COUNT(*) FROM access_tokens WHERE client_id = '" + id +
                    "') + (SELECT COUNT(*) FROM refresh_tokens WHERE client_id = '" + id + "')")
        .getInt();
  };
  age("stale");
  age("stale-but-used");
  const auto before = store_bytes(database);
  auto options = serve_options();
  options.env["SPDLOG_LEVEL"] = "info,velmora_mcp::db=debug";
  auto vel = start(options);
  // The housekeeping of the start runs beside the service.
  ASSERT_TRUE(vel->wait_for_stderr("db: housekeeping done", 20s)) << vel->err();
  EXPECT_FALSE(exists("stale"));
  EXPECT_TRUE(exists("stale-but-used"));
  EXPECT_EQ(grants_of("stale-but-used"), 0) << "its code and tokens expired long ago";

  // Each redirect URI as long as a sign-in can carry, which /register
  // takes, in characters that URL-encoding leaves as they are.
  Json largest{{"client_name", std::string(256, 'n')}, {"redirect_uris", Json::array()}};
  for (int i = 0; i < 16; ++i) {
    std::string uri = "http://127.0.0.1/" + std::to_string(i) + "/";
    uri += std::string(
        velmora_mcp::web::oauth_as::kMaxRedirectUriEncoded - velmora::text::percent_encoded_size(uri), 'p');
    largest["redirect_uris"].push_back(uri);
  }
  ASSERT_LE(largest.dump().size(), 64u * 1024);
  for (int i = 0; i < 200; ++i) {
    auto r = register_client(largest);
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // Measured once the service has ended, with its write-ahead log folded
  // into the store: the log's size follows checkpoints, not the data.
  vel->signal(SIGTERM);
  EXPECT_EQ(vel->wait(10s).exit_code, 0);
  SQLite::Database(database.string(), SQLite::OPEN_READWRITE).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_LT(store_bytes(database) - before, 10u * 1000 * 1000);
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM oauth_clients").getInt(), 1 + 200);
  }

  // The next start's housekeeping finds the used client with neither code
  // nor token: it stays, and its user's assistant can sign in with it.
  auto again = start(options);
  ASSERT_TRUE(again->wait_for_stderr("db: housekeeping done", 20s)) << again->err();
  EXPECT_TRUE(exists("stale-but-used"));
  auto authorize = http_send({"GET", authorize_url("stale-but-used", kChallenge)});
  EXPECT_EQ(authorize.status, 302) << authorize.body;
  EXPECT_TRUE(authorize.header("Location").value_or("").starts_with("http://127.0.0.1:9/hub"))
      << authorize.header("Location").value_or("");
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(10s).exit_code, 0);
}

// Two hundred thousand spent sign-in states long expired (what a crowd's
// sign-ins leave) go within seconds of a start, deleted in batches beside
// the service; the thousand live ones stay.
TEST_F(McpCapacity, ExpiredSignInStatesGoWithinSecondsOfAStart) {
  const std::int64_t now = velmora_mcp::db::now_unix();
  velmora_mcp::db::open("sqlite://" + database.string());
  velmora::testing::seed_spent_sign_in_states(database, 200'000, now - 60);
  velmora::testing::seed_spent_sign_in_states(database, 1'000, now + 600);
  auto count = [&](const char* which) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    return db
        .execAndGet(std::string("SELECT COUNT(*) FROM spent_sign_in_states WHERE expires_at ") + which + " " +
                    std::to_string(now))
        .getInt64();
  };
  auto vel = start(serve_options());
  const auto started = Clock::now();
  std::int64_t expired = count("<");
  while (expired > 0 && Clock::now() - started < scaled(30s)) {
    std::this_thread::sleep_for(50ms);
    expired = count("<");
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_EQ(expired, 0) << "expired states left after " << took.count() << " ms";
  EXPECT_LT(took, scaled(5s));
  EXPECT_EQ(count(">"), 1'000);
  RecordProperty("expired_states_gone_ms", static_cast<int>(took.count()));
  kill(vel);
}

// Keep-alive connections registering as fast as they can, over a store that
// already holds 9,990 unused clients: the store never holds more than
// 10,000 unused ones, and each registration is answered quickly.
TEST_F(McpCapacity, ARegistrationFloodNeverPassesTheBoundOfUnusedClients) {
  constexpr int kBound = 10'000;
  velmora_mcp::db::open("sqlite://" + database.string());
  velmora::testing::seed_unused_clients(database, kBound - 10, velmora_mcp::db::now_unix());
  auto vel = start(serve_options());

  std::atomic<bool> flooding{true};
  std::atomic<int> registered{0};
  std::atomic<int> refused{0};
  std::mutex slowest_mutex;
  Clock::duration slowest{};
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i) {
    flood.emplace_back([&] {
      velmora::testing::HttpClient client;
      const ClientRequest request{"POST",
                                  origin() + "/register",
                                  {"Content-Type: application/json"},
                                  R"({"redirect_uris":["http://127.0.0.1/cb"]})"};
      while (flooding) {
        Clock::duration took{};
        const auto r = timed(took, [&] { return client.send(request); });
        ++(r.status == 201 ? registered : refused);
        std::lock_guard lock(slowest_mutex);
        slowest = std::max(slowest, took);
      }
    });
  }
  // What the store holds, as often as it can be read, while the flood runs.
  int most = 0;
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      most = std::max(most, db.execAndGet("SELECT COUNT(*) FROM oauth_clients").getInt());
    }
  }
  flooding = false;
  for (auto& t : flood) t.join();
  EXPECT_GT(registered, 100) << "the flood passed the bound";
  EXPECT_EQ(refused, 0);
  EXPECT_LE(most, kBound);
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM oauth_clients").getInt(), kBound);
  EXPECT_LT(slowest, scaled(1s)) << "the slowest registration";
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// SIGTERM while the start's housekeeping deletes 50,000 unused clients past
// their bound ends the service within 10 s, with 0: the sweep stops between
// two batches.
TEST_F(McpCapacity, SigtermDuringTheSweepOfUnusedClientsEndsPromptly) {
  constexpr int kSeeded = 60'000;
  velmora_mcp::db::open("sqlite://" + database.string());
  velmora::testing::seed_unused_clients(database, kSeeded, velmora_mcp::db::now_unix());
  auto vel = start(serve_options());
  auto clients = [&] {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM oauth_clients").getInt();
  };
  // The sweep has deleted its first batch.
  const auto deadline = Clock::now() + scaled(20s);
  while (clients() == kSeeded && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_LT(clients(), kSeeded) << "the sweep never began";
  vel->signal(SIGTERM);
  Clock::duration took{};
  const auto ended = timed(took, [&] { return vel->wait(scaled(10s)); });
  EXPECT_EQ(ended.exit_code, 0) << vel->err();
  EXPECT_LT(took, scaled(10s));
  EXPECT_GT(clients(), 10'000) << "the sweep ended before the service did: nothing was stopped";
}

}  // namespace
