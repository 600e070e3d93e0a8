// Every kind of request the HTTP service takes, refused memory at each place
// that may be refused, in turn: the drill refuses the request's first
// refusable allocation, then its second, its third, ... until the request
// runs without one. After each run the process still lives (the service
// runs in this one), the client has an answer (a success or a clean error,
// never a hang nor a connection closed without a status), every account is
// back to nothing, the store and the tracker hold the request's change once
// or not at all, and the user's next call starts.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/memory_account.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_tracker.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "support/sanitized_build.hpp"
#include "support/store_seed.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/shutdown.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/csrf.hpp"
#include "velmora_mcp/web/form.hpp"
#include "velmora_mcp/web/http_sender.hpp"
#include "velmora_mcp/web/hub_client.hpp"
#include "velmora_mcp/web/oauth_as/authorize.hpp"
#include "velmora_mcp/web/oauth_as/metadata.hpp"
#include "velmora_mcp/web/oauth_as/token.hpp"
#include "velmora_mcp/web/oauth_hub/login.hpp"
#include "velmora_mcp/web/server/http_service.hpp"
#include "velmora_mcp/web/server/router.hpp"
#include "velmora_mcp/web/session.hpp"
#include "web_oauth_fixture.hpp"

namespace velmora_mcp::web {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using velmora::memory::Drill;
using velmora::memory::DrillPlan;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;

// No request takes anywhere near this many refusable allocations.
constexpr std::uint64_t kMostRefusals = 20'000;

// The JSON-RPC error that tells a client to try again later.
constexpr int kBusyCode = -32000;

using testing::header;
using testing::kRedirect;
using testing::kVerifier;
using testing::query_of;
using testing::set_cookie_token;

// The JSON-RPC message an event stream ends with, if any.
std::optional<Json> last_message(const std::string& body) {
  std::optional<Json> last;
  for (const auto& event : velmora::testing::parse_sse(body)) {
    for (const auto& [field, value] : event) {
      if (field == "data" && !value.empty()) last = Json::parse(value, nullptr, false);
    }
  }
  if (last && last->is_discarded()) return std::nullopt;
  return last;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Kind;

// The service in this process over the real store, a fake Hub and the fake
// tracker, with one signed-in user and that user's session.
struct Drilled : ::testing::Test {
  velmora::testing::TempDir dir;
  velmora::testing::FakeHub hub;
  velmora::testing::FakeTracker tracker;
  static ServiceOptions drilled_options() {
    ServiceOptions o;
    o.io_threads = 2;
    o.workers = 2;
    o.shutdown_grace = 2s;
    return o;
  }
  ServiceOptions options;
  HttpService service;
  std::string origin = "http://127.0.0.1:" + std::to_string(service.port());
  std::shared_ptr<AppState> state;
  ShutdownTrigger trigger;
  std::thread serving;
  std::int64_t user = 0;
  std::int64_t admin = 0;
  std::string bearer;
  std::string session;
  std::string issue;
  std::string article;
  int next_id = 100;

  explicit Drilled(const ServiceOptions& service_options = drilled_options())
      : options(service_options), service("127.0.0.1:0", options) {
    const std::string db_url = "sqlite://" + (dir / "state.db").string();
    oauth_hub::HubOAuthConfig hub_config{hub.issuer(), "vel-mcp",    "hub-secret",
                                         origin,       std::nullopt, {"offline_access"}};
    state = std::make_shared<AppState>(AppState{
        db::open(db_url),
        crypto::Crypto(crypto::decode_master_key(velmora::testing::kTestKey)),
        session::SessionSigner(session::decode_session_key(velmora::testing::kTestKey)),
        oauth_hub::HubClient(std::move(hub_config)),
        config::HttpConfig{"127.0.0.1:0", db_url, tracker.base_url() + "/", origin},
    });
    tracker.with_state([&](velmora::testing::TrackerState& s) {
      s.add_user("ann", "Ann", "ann@example.com");
      s.add_project("DEMO");
      issue = s.add_issue("DEMO", "First", "A description");
      article = s.add_article(s.projects.front().id, "Runbook", "Steps");
      s.add_board("Board");
      s.attachments.push_back(velmora::testing::FakeAttachment{issue, "72-1", "notes.txt", "text/plain",
                                                               std::string(3000, 'n'), 1});
    });
    const auto seeded =
        velmora::testing::seed_user(state->db, state->crypto, {"u1", "ann@example.com", tracker.token()});
    user = seeded.user_id;
    bearer = seeded.bearer;
    db::add_allowlist_entry(state->db, "ann", std::nullopt);
    hub.add_user("u1", {{"id", "u1"}, {"login", "ann"}});
    // Hub's tokens are the one the tracker knows.
    hub.set_token_policy({.access_token = tracker.token()});
    admin = db::upsert_user(state->db, "hub-root", "root@example.com", "Root", true).id;
    // Calls for this issue wait at the tracker while the gate is closed.
    tracker.route("GET", "/api/issues/HELD-1", [gate = held](const velmora::testing::HttpRequest&) {
      gate->pass();
      return velmora::testing::HttpResponse::json(404, {{"error", "Not Found"}});
    });
    serving = std::thread([this] { service.serve(build_router(state), trigger); });
    session = open_session();
  }
  ~Drilled() override {
    release_calls();
    trigger.fire();
    serving.join();
  }

  // ---- a user's calls held at the tracker ----

  std::shared_ptr<velmora::testing::Gate> held = std::make_shared<velmora::testing::Gate>(true);
  std::vector<std::thread> holders;
  std::vector<ClientResponse> held_answers;

  // Holds as many of the user's calls at the tracker as may run at once,
  // and one more waiting in the user's queue; the id of that one.
  int hold_calls() {
    held->set(false, true);
    held_answers.assign(kToolCallsPerUser + 1, ClientResponse{});
    auto start = [this](std::size_t at, const Json& message, std::shared_ptr<std::atomic<bool>> begun) {
      ClientRequest r = mcp(message, session);
      if (begun) r.on_data = [begun](std::string_view) { *begun = true; };
      holders.emplace_back([this, at, r] {
        try {
          held_answers[at] = velmora::testing::http_send(r);
        } catch (const std::exception& e) {
          held_answers[at].body = std::string("no answer: ") + e.what();
        }
      });
    };
    for (std::size_t i = 0; i < kToolCallsPerUser; ++i)
      start(i, call("get_issue", {{"issue_id", "HELD-1"}}), nullptr);
    EXPECT_TRUE(held->wait_for(static_cast<int>(kToolCallsPerUser), 10s));
    // The waiting call's stream begins just before it enters the queue.
    auto begun = std::make_shared<std::atomic<bool>>(false);
    const Json waiting = call("get_issue", {{"issue_id", "HELD-1"}});
    start(kToolCallsPerUser, waiting, begun);
    EXPECT_TRUE(eventually([&] { return begun->load(); }, 10s));
    std::this_thread::sleep_for(50ms);
    return waiting["id"].get<int>();
  }

  // Lets the held calls go: each is answered, the waiting one too unless it
  // was cancelled (a cancelled call is answered with nothing).
  void release_calls() {
    held->set(true);
    for (auto& t : holders) t.join();
    holders.clear();
    for (std::size_t i = 0; i < held_answers.size(); ++i) {
      const auto message = last_message(held_answers[i].body);
      if (i == kToolCallsPerUser && !message) continue;
      EXPECT_TRUE(message && (message->contains("result") || message->contains("error")))
          << i << ": " << held_answers[i].body;
    }
    held_answers.clear();
  }

  // ---- what a client sends ----

  ClientRequest mcp(const Json& message, std::optional<std::string> session_id) {
    ClientRequest r{"POST",
                    origin + "/mcp",
                    {"Authorization: Bearer " + bearer, "Content-Type: application/json",
                     "Accept: application/json, text/event-stream", "Connection: close"},
                    message.dump()};
    if (session_id) r.headers.push_back("Mcp-Session-Id: " + *session_id);
    r.timeout = 30s;
    return r;
  }
  ClientRequest mcp_text(std::string text, const std::string& session_id) {
    ClientRequest r = mcp(Json(nullptr), session_id);
    r.body = std::move(text);
    return r;
  }
  Json request(const std::string& method, const Json& params) {
    return Json{{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method}, {"params", params}};
  }
  Json call(const std::string& tool, const Json& arguments) {
    return request("tools/call", Json{{"name", tool}, {"arguments", arguments}});
  }
  static Json initialize_message(int id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", "2025-06-18"},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "drill"}, {"version", "1"}}}}}};
  }
  // A browser's request, with the session cookie `cookie` when given.
  ClientRequest browser(const std::string& method, const std::string& target,
                        const std::optional<std::string>& cookie,
                        std::optional<std::string> body = std::nullopt) {
    ClientRequest r{method, origin + target, {"Connection: close"}, std::move(body)};
    if (cookie) r.headers.push_back("Cookie: vel_mcp_session=" + *cookie);
    if (r.body) {
      r.headers.push_back("Content-Type: application/x-www-form-urlencoded");
      r.headers.push_back("Origin: " + origin);
    }
    return r;
  }

  std::string open_session() {
    auto answer = velmora::testing::http_send(mcp(initialize_message(1), std::nullopt));
    EXPECT_EQ(answer.status, 200) << answer.body;
    const std::string id = answer.header("Mcp-Session-Id").value_or("");
    velmora::testing::http_send(mcp(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, id));
    return id;
  }

  // ---- the browser and OAuth steps that come before a request ----

  std::string cookie_of(std::int64_t who) const {
    session::BrowserSession s{"state", "verifier", std::nullopt, who, std::nullopt, std::nullopt};
    return s.seal(state->session_signer, state->now());
  }
  // The admin pages' anti-forgery token for the session `cookie`.
  std::string admin_token(const std::string& cookie) const {
    const auto s = session::BrowserSession::open(state->session_signer, cookie, state->now());
    return csrf::form_token(state->session_signer, s, "admin", {}).value_or("");
  }
  std::string registered() {
    auto res = oauth_as::register_client(
        *state, testing::request(http::verb::post, "/register", {{"Content-Type", "application/json"}},
                                 Json{{"redirect_uris", {kRedirect}}, {"client_name", "Drill"}}.dump()));
    return Json::parse(res.body())["client_id"].get<std::string>();
  }
  static std::string authorize_query(const std::string& client_id) {
    return testing::OAuthTest::authorize_query(client_id);
  }
  std::string consent_token(const std::string& query, const std::string& cookie) {
    auto page = oauth_as::authorize(*state, testing::request(http::verb::get, "/authorize?" + query,
                                                             {{"Cookie", "vel_mcp_session=" + cookie}}));
    const std::string marker = "name=\"csrf_token\" value=\"";
    const auto at = page.body().find(marker) + marker.size();
    return page.body().substr(at, page.body().find('"', at) - at);
  }
  std::string code_for(const std::string& client_id) {
    const std::string query = authorize_query(client_id);
    const std::string cookie = cookie_of(user);
    auto granted = oauth_as::authorize_consent(
        *state, testing::request(http::verb::post, "/authorize",
                                 {{"Content-Type", "application/x-www-form-urlencoded"},
                                  {"Cookie", "vel_mcp_session=" + cookie},
                                  {"Origin", origin}},
                                 query + "&consent=granted&csrf_token=" + consent_token(query, cookie)));
    EXPECT_EQ(granted.result(), http::status::found) << granted.body();
    return query_of(header(granted, http::field::location))["code"];
  }
  static std::string code_form(const std::string& client_id, const std::string& code) {
    return "grant_type=authorization_code&code=" + code + "&redirect_uri=" + form_encode(kRedirect) +
           "&client_id=" + client_id + "&code_verifier=" + kVerifier;
  }
  HttpResponse token(const std::string& form) {
    return oauth_as::token(*state,
                           testing::request(http::verb::post, "/token",
                                            {{"Content-Type", "application/x-www-form-urlencoded"}}, form));
  }
  // A refresh token of a fresh grant, and its client.
  std::pair<std::string, std::string> refresh_token() {
    const std::string client = registered();
    auto answer = token(code_form(client, code_for(client)));
    return {client, Json::parse(answer.body())["refresh_token"].get<std::string>()};
  }
  // The Hub callback a browser is sent back to after signing in at Hub,
  // and the session cookie the start of its sign-in set.
  std::pair<std::string, std::string> callback() {
    auto to_hub =
        admin::login_start(*state, testing::request(http::verb::get, "/login/start?return_to=/admin"));
    const std::string cookie = set_cookie_token(to_hub);
    hub.sign_in_as("u1");
    auto back = velmora::testing::http_send({"GET", header(to_hub, http::field::location)});
    const std::string location = back.header("Location").value_or("");
    return {location.substr(origin.size()), cookie};
  }

  std::int64_t rows(const std::string& table) const {
    SQLite::Database db((dir / "state.db").string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }
  bool run(const Kind& kind, const DrillPlan& plan, std::uint64_t& refusals, long& status);
  // The JSON-RPC error code of the last run's answer, if it was an error,
  // and whether the tracker saw a request of it.
  std::optional<int> last_code;
  bool last_seen = false;
  // The user's calls no longer start: every later run would wait in vain.
  bool wedged = false;

  std::size_t tracker_changes() const {
    std::size_t n = 0;
    for (const auto& r : tracker.requests()) n += r.method != "GET" ? 1 : 0;
    return n;
  }
};

// What a kind sends, made before the drill starts, and what it checks
// after: the store or the tracker holds the change once or not at all.
struct Sent {
  ClientRequest request;
  std::function<void(const ClientResponse&)> check = [](const ClientResponse&) {};
};

struct Kind {
  const char* name;
  std::function<Sent(Drilled&)> make;
};

// Whether a tool call's answer says it ran and changed the tracker: a
// result, or the error that says the call was carried out.
bool says_changed(const ClientResponse& answer) {
  const auto message = last_message(answer.body);
  if (!message) return false;
  if (message->contains("result")) return !(*message)["result"].value("isError", true);
  return (*message)["error"].value("message", "").find("carried out") != std::string::npos;
}

// A tool call that changes the tracker: it made exactly one change when its
// answer says so, and none otherwise.
Kind changing(const char* name, std::string tool, std::function<Json(Drilled&)> arguments) {
  return {name, [tool, arguments](Drilled& t) {
            const std::size_t before = t.tracker_changes();
            Sent sent{t.mcp(t.call(tool, arguments(t)), t.session)};
            sent.check = [&t, before](const ClientResponse& answer) {
              EXPECT_EQ(t.tracker_changes() - before, says_changed(answer) ? 1u : 0u) << answer.body;
            };
            return sent;
          }};
}

// A store change that the answer `made` tells of: one more row of `table`
// when it says so, none otherwise.
std::function<void(const ClientResponse&)> one_row_when(Drilled& t, std::string table,
                                                        std::function<bool(const ClientResponse&)> made) {
  const std::int64_t before = t.rows(table);
  return [&t, table, before, made](const ClientResponse& answer) {
    EXPECT_EQ(t.rows(table) - before, made(answer) ? 1 : 0) << answer.status << " " << answer.body;
  };
}

// A /token request with `form`. What it spends (a code, a refresh token) is
// spent only with an answer that carries the new tokens: after any other,
// the same form still gets them.
Sent token_request(Drilled& t, const std::string& form) {
  Sent sent{ClientRequest{"POST",
                          t.origin + "/token",
                          {"Content-Type: application/x-www-form-urlencoded", "Connection: close"},
                          form}};
  sent.check = [&t, form](const ClientResponse& answer) {
    if (answer.status != 200) {
      EXPECT_EQ(t.token(form).result(), http::status::ok) << answer.status << " " << answer.body;
    }
  };
  return sent;
}

// A code exchanged for tokens; a refresh token rotated.
Sent token_with_a_code(Drilled& t) {
  const std::string client = t.registered();
  return token_request(t, Drilled::code_form(client, t.code_for(client)));
}
Sent token_with_a_refresh_token(Drilled& t) {
  const auto [client, refresh] = t.refresh_token();
  return token_request(t, "grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + client);
}

std::vector<Kind> kinds() {
  const Json ping = Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}};
  std::string zeros = "[0";
  for (int i = 0; i < 300; ++i) zeros += ",0";
  zeros += "]";
  return {
      // MCP requests of a signed-in user.
      {"initialize", [](Drilled& t) { return Sent{t.mcp(Drilled::initialize_message(1), std::nullopt)}; }},
      {"initialized notification",
       [](Drilled& t) {
         return Sent{t.mcp(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, t.session)};
       }},
      {"ping", [](Drilled& t) { return Sent{t.mcp(t.request("ping", Json::object()), t.session)}; }},
      {"tools/list",
       [](Drilled& t) { return Sent{t.mcp(t.request("tools/list", Json::object()), t.session)}; }},
      {"unknown method",
       [](Drilled& t) { return Sent{t.mcp(t.request("resources/list", Json::object()), t.session)}; }},
      {"users: get_current_user",
       [](Drilled& t) { return Sent{t.mcp(t.call("get_current_user", Json::object()), t.session)}; }},
      {"issues: get_issue",
       [](Drilled& t) { return Sent{t.mcp(t.call("get_issue", {{"issue_id", t.issue}}), t.session)}; }},
      // An id past the length a short text is kept in: encoding it for the
      // path allocates.
      {"issues: get_issue of an unknown id",
       [](Drilled& t) {
         return Sent{t.mcp(t.call("get_issue", {{"issue_id", "DEMO-1234567890123456"}}), t.session)};
       }},
      {"issues: search_issues",
       [](Drilled& t) {
         return Sent{t.mcp(t.call("search_issues", {{"query", "project: DEMO"}}), t.session)};
       }},
      {"projects: list_projects",
       [](Drilled& t) { return Sent{t.mcp(t.call("list_projects", Json::object()), t.session)}; }},
      {"articles: get_article",
       [](Drilled& t) { return Sent{t.mcp(t.call("get_article", {{"id", t.article}}), t.session)}; }},
      {"comments: list_comments",
       [](Drilled& t) { return Sent{t.mcp(t.call("list_comments", {{"issue_id", t.issue}}), t.session)}; }},
      {"work items: list_work_items",
       [](Drilled& t) { return Sent{t.mcp(t.call("list_work_items", {{"issue_id", t.issue}}), t.session)}; }},
      {"agile: list_boards",
       [](Drilled& t) { return Sent{t.mcp(t.call("list_boards", Json::object()), t.session)}; }},
      {"a tool call that refreshes its user's Hub token",
       [](Drilled& t) {
         // Due now: the call refreshes it first, and Hub rotates the refresh
         // token as it answers. Were the answer dropped, the user's next
         // call would present a dead refresh token and have to sign in again.
         oauth_hub::store_hub_tokens(
             t.state->db, t.state->crypto, t.user,
             {t.tracker.token(), t.hub.issue_refresh_token("u1"), t.state->now(), std::nullopt});
         return Sent{t.mcp(t.call("get_current_user", Json::object()), t.session)};
       }},
      {"unknown tool",
       [](Drilled& t) { return Sent{t.mcp(t.call("no_such_tool", Json::object()), t.session)}; }},
      {"tool arguments unreadable",
       [](Drilled& t) { return Sent{t.mcp(t.call("get_issue", {{"issue_id", 5}}), t.session)}; }},
      changing("issues: create_issue", "create_issue",
               [](Drilled&) { return Json{{"project", "DEMO"}, {"summary", "Drilled"}}; }),
      changing("comments: add_comment", "add_comment",
               [](Drilled& t) { return Json{{"issue_id", t.issue}, {"text", "A drilled comment"}}; }),
      changing("issues: update_issue", "update_issue",
               [](Drilled& t) { return Json{{"issue_id", t.issue}, {"summary", "Drilled again"}}; }),
      changing("issues: delete_issue", "delete_issue",
               [](Drilled& t) {
                 std::string doomed;
                 t.tracker.with_state(
                     [&](velmora::testing::TrackerState& s) { doomed = s.add_issue("DEMO", "Doomed"); });
                 return Json{{"issue_id", doomed}};
               }),
      {"attachments: get_issue_attachment",
       [](Drilled& t) {
         return Sent{t.mcp(t.call("get_issue_attachment", {{"issue_id", t.issue}, {"attachment_id", "72-1"}}),
                           t.session)};
       }},
      changing("attachments: add_issue_attachment", "add_issue_attachment",
               [](Drilled& t) {
                 return Json{
                     {"issue_id", t.issue}, {"content", "aGVsbG8gZHJpbGw="}, {"filename", "drill.txt"}};
               }),
      changing("articles: update_article", "update_article",
               [](Drilled& t) { return Json{{"id", t.article}, {"content", "Steps, drilled"}}; }),
      changing("articles: create_article", "create_article",
               [](Drilled&) {
                 return Json{{"project_short_name", "DEMO"}, {"summary", "Drilled"}, {"content", "Text"}};
               }),
      // Notifications, cancels and client responses.
      {"cancel of a call not in flight",
       [](Drilled& t) {
         return Sent{t.mcp(Json{{"jsonrpc", "2.0"},
                                {"method", "notifications/cancelled"},
                                {"params", {{"requestId", 4242}, {"reason", "drill"}}}},
                           t.session)};
       }},
      {"a padded cancel of a waiting call",
       [](Drilled& t) {
         // Past the size of a small notification: its reading may be refused.
         const Json cancel{{"jsonrpc", "2.0"},
                           {"method", "notifications/cancelled"},
                           {"params", {{"requestId", t.hold_calls()}, {"reason", std::string(70'000, 'x')}}}};
         Sent sent{t.mcp(cancel, t.session)};
         sent.check = [&t](const ClientResponse&) { t.release_calls(); };
         return sent;
       }},
      {"client result",
       [](Drilled& t) {
         return Sent{t.mcp(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"a", 1}}}}, t.session)};
       }},
      {"client error",
       [](Drilled& t) {
         return Sent{t.mcp(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -1}, {"message", "no"}}}},
                           t.session)};
       }},
      // Messages the service refuses.
      {"not JSON", [](Drilled& t) { return Sent{t.mcp_text("{\"jsonrpc\":", t.session)}; }},
      {"batch", [zeros](Drilled& t) { return Sent{t.mcp_text("[0,0,{\"a\":" + zeros + "}]", t.session)}; }},
      {"no jsonrpc",
       [zeros](Drilled& t) {
         return Sent{t.mcp_text("{\"id\":1,\"method\":\"ping\",\"a\":" + zeros + ",\"b\":1,\"c\":2,\"d\":3}",
                                t.session)};
       }},
      {"method not a string",
       [zeros](Drilled& t) {
         return Sent{t.mcp_text("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":" + zeros + "}", t.session)};
       }},
      {"id an array",
       [zeros](Drilled& t) {
         return Sent{t.mcp_text("{\"jsonrpc\":\"2.0\",\"id\":" + zeros + ",\"method\":\"ping\"}", t.session)};
       }},
      {"repeated keys",
       [zeros](Drilled& t) {
         return Sent{t.mcp_text("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"a\":" +
                                    zeros + ",\"a\":" + zeros + "},\"params\":{}}",
                                t.session)};
       }},
      {"unknown session", [ping](Drilled& t) { return Sent{t.mcp(ping, std::string("no-such-session"))}; }},
      {"no session", [ping](Drilled& t) { return Sent{t.mcp(ping, std::nullopt)}; }},
      {"end of a session",
       [](Drilled& t) {
         ClientRequest r = t.mcp(Json(nullptr), t.open_session());
         r.method = "DELETE";
         r.body.reset();
         return Sent{r};
       }},
      // Heads and bodies.
      {"a large head",
       [](Drilled& t) {
         ClientRequest r{"GET", t.origin + "/healthz", {"Connection: close"}};
         for (int i = 0; i < 40; ++i)
           r.headers.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(150, 'f'));
         return Sent{r};
       }},
      {"a chunked body",
       [](Drilled& t) {
         ClientRequest r = t.mcp(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}}, t.session);
         r.headers.push_back("Transfer-Encoding: chunked");
         return Sent{r};
       }},
      // Requests without a signed-in user.
      {"health",
       [](Drilled& t) { return Sent{ClientRequest{"GET", t.origin + "/healthz", {"Connection: close"}}}; }},
      {"authorization server metadata",
       [](Drilled& t) {
         return Sent{ClientRequest{
             "GET", t.origin + "/.well-known/oauth-authorization-server", {"Connection: close"}}};
       }},
      {"/register",
       [](Drilled& t) {
         Sent sent{ClientRequest{"POST",
                                 t.origin + "/register",
                                 {"Content-Type: application/json", "Connection: close"},
                                 Json{{"redirect_uris", {kRedirect}}, {"client_name", "Drill"}}.dump()}};
         sent.check =
             one_row_when(t, "oauth_clients", [](const ClientResponse& a) { return a.status == 201; });
         return sent;
       }},
      {"/register of many zeros",
       [](Drilled& t) {
         std::string uris = "[0";
         for (int i = 1; i < 700; ++i) uris += ",0";
         uris += "]";
         Sent sent{ClientRequest{"POST",
                                 t.origin + "/register",
                                 {"Content-Type: application/json", "Connection: close"},
                                 "{\"redirect_uris\":" + uris + "}"}};
         sent.check = one_row_when(t, "oauth_clients", [](const ClientResponse&) { return false; });
         return sent;
       }},
      {"GET /authorize",
       [](Drilled& t) {
         return Sent{
             t.browser("GET", "/authorize?" + Drilled::authorize_query(t.registered()), t.cookie_of(t.user))};
       }},
      {"POST /authorize",
       [](Drilled& t) {
         const std::string query = Drilled::authorize_query(t.registered());
         const std::string cookie = t.cookie_of(t.user);
         Sent sent{t.browser("POST", "/authorize", cookie,
                             query + "&consent=granted&csrf_token=" + t.consent_token(query, cookie))};
         sent.check = one_row_when(t, "authorization_codes", [](const ClientResponse& a) {
           return a.status == 302 && a.header("Location").value_or("").find("code=") != std::string::npos;
         });
         return sent;
       }},
      {"/token with a code", token_with_a_code},
      {"/token with a refresh token", token_with_a_refresh_token},
      {"/login/start",
       [](Drilled& t) { return Sent{t.browser("GET", "/login/start?return_to=/admin", std::nullopt)}; }},
      {"the Hub callback",
       [](Drilled& t) {
         const auto [target, cookie] = t.callback();
         Sent sent{t.browser("GET", target, cookie)};
         // A sign-in stores the Hub token that Hub gave; the tracker knows
         // the user's first one.
         sent.check = [&t, again = sent.request](const ClientResponse& answer) {
           EXPECT_NE(answer.status, 400) << answer.body;
           // "Retry later" only while the sign-in's state is unspent: the
           // same callback then signs in.
           if (answer.status == 503) {
             const auto retried = velmora::testing::http_send(again);
             EXPECT_EQ(retried.status, 302) << retried.body;
           }
           oauth_hub::store_hub_tokens(t.state->db, t.state->crypto, t.user,
                                       {t.tracker.token(), std::nullopt, std::nullopt, std::nullopt});
         };
         return sent;
       }},
      {"an admin form",
       [](Drilled& t) {
         const std::string cookie = t.cookie_of(t.admin);
         Sent sent{
             t.browser("POST", "/admin/allowlist/add", cookie,
                       "entry=drill" + std::to_string(++t.next_id) + "&csrf_token=" + t.admin_token(cookie))};
         sent.check = one_row_when(t, "allowlist", [](const ClientResponse& a) { return a.status == 302; });
         return sent;
       }},
  };
}

// Whether the answer is a success or a clean error.
::testing::AssertionResult clean(const ClientRequest& request, const ClientResponse& answer) {
  if (answer.status == 0) return ::testing::AssertionFailure() << "no status";
  if (answer.status >= 500 && answer.status != 503) {
    return ::testing::AssertionFailure() << answer.status << " " << answer.body;
  }
  if (answer.status == 503 && !answer.header("Retry-After")) {
    return ::testing::AssertionFailure() << "503 without Retry-After";
  }
  const bool event_stream = answer.header("Content-Type").value_or("").starts_with("text/event-stream");
  if (!event_stream) return ::testing::AssertionSuccess();
  const auto message = last_message(answer.body);
  if (!message || (*message)["jsonrpc"] != "2.0" ||
      !(message->contains("result") || message->contains("error"))) {
    return ::testing::AssertionFailure() << "a stream without its answer: " << answer.body.substr(0, 400);
  }
  const auto sent = Json::parse(request.body.value_or("null"), nullptr, false);
  if (sent.is_object() && sent.contains("id") && (sent["id"].is_string() || sent["id"].is_number()) &&
      (*message)["id"] != sent["id"]) {
    return ::testing::AssertionFailure() << "an answer to another id: " << answer.body.substr(0, 400);
  }
  return ::testing::AssertionSuccess();
}

// The fewest refusable allocations a kind makes, each a place a refusal
// may come: a place that stops refusing lowers it. Four fifths of what
// each made when this was written, so that a place that allocates a little
// differently still passes; each place is checked on its own below. To
// measure them again, run this test alone
// (--gtest_filter='Drilled.EveryKindOfRequestTakesARefusalAtEveryPlaceThatMayRefuse'):
// it prints "<kind>: N refusals, then <status>" for each kind; write four
// fifths of N, rounded down.
std::uint64_t least_refusals(const std::string& kind) {
  static const std::map<std::string, std::uint64_t> least = {
      {"/register", 1},
      {"/register of many zeros", 3},
      {"GET /authorize", 8},
      {"POST /authorize", 10},
      {"a chunked body", 11},
      {"a padded cancel of a waiting call", 12},
      {"a tool call that refreshes its user's Hub token", 29},
      {"agile: list_boards", 29},
      {"an admin form", 2},
      {"articles: create_article", 64},
      {"articles: get_article", 52},
      {"articles: update_article", 60},
      {"attachments: add_issue_attachment", 52},
      {"attachments: get_issue_attachment", 38},
      {"client error", 10},
      {"client result", 8},
      {"comments: add_comment", 34},
      {"comments: list_comments", 34},
      {"initialize", 18},
      {"issues: create_issue", 24},
      {"issues: delete_issue", 28},
      {"issues: get_issue", 51},
      {"issues: get_issue of an unknown id", 28},
      {"issues: search_issues", 49},
      {"issues: update_issue", 52},
      {"method not a string", 15},
      {"no jsonrpc", 16},
      {"no session", 6},
      {"ping", 12},
      {"projects: list_projects", 32},
      {"repeated keys", 33},
      {"the Hub callback", 2},
      {"tool arguments unreadable", 20},
      {"tools/list", 12},
      {"unknown method", 12},
      {"unknown session", 6},
      {"unknown tool", 16},
      {"users: get_current_user", 29},
      {"work items: list_work_items", 25},

  };
  const auto found = least.find(kind);
  return found == least.end() ? 0 : found->second;
}

// One run of `kind` under the drill `plan`, and what must hold after it;
// false when something did not. How many refusals the drill made, and the
// answer's status.
bool Drilled::run(const Kind& kind, const DrillPlan& plan, std::uint64_t& refusals, long& status) {
  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  const int before = failures();
  Sent sent = kind.make(*this);
  const std::size_t tracker_requests = tracker.requests().size();
  ClientResponse answer;
  std::string failure;
  {
    const Drill drill(plan);
    try {
      answer = velmora::testing::http_send(sent.request);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    refusals = drill.refusals();
  }
  status = answer.status;
  EXPECT_TRUE(failure.empty()) << "no answer: " << failure;
  EXPECT_TRUE(clean(sent.request, answer));
  // The error a refusal gives: "try again" while the tracker has seen
  // nothing of the call, never once it has (its server did work that a
  // second try would repeat, or changed something).
  last_seen = tracker.requests().size() > tracker_requests;
  last_code.reset();
  if (const auto message = last_message(answer.body); message && message->contains("error")) {
    last_code = (*message)["error"].value("code", 0);
    EXPECT_FALSE(last_seen && *last_code == kBusyCode)
        << "the tracker saw the call, and its client is told to try again: " << answer.body.substr(0, 400);
  }
  sent.check(answer);
  EXPECT_TRUE(eventually([&] { return service.held() == 0; }, 10s))
      << "the service still holds " << service.held() << " bytes";
  ClientRequest next = mcp(call("get_current_user", Json::object()), session);
  next.timeout = 10s;
  try {
    const auto answered = velmora::testing::http_send(next);
    const auto message = last_message(answered.body);
    EXPECT_TRUE(message && message->contains("result") && !(*message)["result"].value("isError", true))
        << "the user's next call: " << answered.status << " " << answered.body;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the user's next call has no answer: " << e.what();
    wedged = true;
  }
  return failures() == before;
}

// Refuses the first refusable allocation of each request's account, then
// the second, ... until the request runs without a refusal.
TEST_F(Drilled, EveryKindOfRequestTakesARefusalAtEveryPlaceThatMayRefuse) {
  std::map<std::string, std::pair<std::uint64_t, long>> most;
  for (const Kind& kind : kinds()) {
    if (wedged) return;
    std::uint64_t n = 1;
    long status = 0;
    // The error code of each refused run, and whether the tracker saw it.
    std::vector<std::pair<std::optional<int>, bool>> refused;
    for (; n < kMostRefusals; ++n) {
      SCOPED_TRACE(::testing::Message() << kind.name << ", refusal " << n);
      std::uint64_t refusals = 0;
      // The first fault of a kind is enough to tell.
      if (!run(kind, DrillPlan{n}, refusals, status) || refusals == 0) break;
      refused.emplace_back(last_code, last_seen);
    }
    EXPECT_LT(n, kMostRefusals) << kind.name << " was refused every time";
    EXPECT_GE(n - 1, least_refusals(kind.name))
        << kind.name << " has fewer places that may refuse than it had";
    // A refused call's error is its own (the one it has without a refusal),
    // or "try again" while the tracker has seen nothing of it, or the error
    // of a call that cannot be tried again as if it had not run.
    if (n < kMostRefusals && !HasFailure()) {
      for (std::size_t i = 0; i < refused.size(); ++i) {
        const auto& [code, seen] = refused[i];
        if (!code || code == last_code) continue;
        // Work done elsewhere for it (a Hub refresh) is not to be done
        // again either: "nothing was created or changed" then.
        EXPECT_TRUE(*code == error::internal_error_code || (!seen && *code == kBusyCode))
            << kind.name << ", refusal " << i + 1 << ": " << *code
            << (seen ? ", after the tracker saw it" : "");
      }
    }
    most[kind.name] = {n - 1, status};
  }
  for (const auto& [name, seen] : most) {
    std::cout << "  " << name << ": " << seen.first << " refusals, then " << seen.second << "\n";
  }
}

// Each place written to take a refusal still takes one: a drill aimed at
// it refuses the first allocation there of a request that reaches it. A
// place that no longer may refuse is never refused. Every place is drilled:
// a new one fails here until a request that reaches it is named.
TEST_F(Drilled, EachPlaceThatMayRefuseIsRefusedByADrillAimedAtIt) {
  using velmora::memory::Place;
  const std::multimap<Place, const char*> reaching = {
      {Place::mcp_message, "ping"},
      {Place::tool_arguments, "issues: get_issue"},
      {Place::tracker_request, "comments: add_comment"},
      {Place::tracker_answer, "issues: get_issue"},
      {Place::tracker_record, "issues: get_issue"},
      {Place::tracker_url, "users: get_current_user"},
      {Place::tracker_url_value, "issues: search_issues"},
      {Place::tracker_url_value, "issues: get_issue of an unknown id"},
      {Place::tool_result, "issues: get_issue"},
      {Place::tool_result, "issues: search_issues"},
      {Place::tool_result, "users: get_current_user"},
      {Place::tool_text, "issues: get_issue"},
      {Place::tool_text, "attachments: get_issue_attachment"},
      {Place::paged_rows, "agile: list_boards"},
      {Place::form, "/login/start"},
      {Place::form, "POST /authorize"},
      {Place::form_body, "an admin form"},
      {Place::answer_text, "ping"},
      {Place::answer_text, "issues: get_issue"},
      {Place::client_registration, "/register"},
  };
  const std::vector<Kind> all = kinds();
  for (const Place place : velmora::memory::kPlaces) {
    const auto [from, to] = reaching.equal_range(place);
    EXPECT_NE(from, to) << "no request named that reaches " << velmora::memory::place_name(place);
    for (auto it = from; it != to; ++it) {
      if (wedged) return;
      const char* name = it->second;
      SCOPED_TRACE(::testing::Message() << velmora::memory::place_name(place) << ", " << name);
      const auto kind =
          std::find_if(all.begin(), all.end(), [&](const Kind& k) { return k.name == std::string(name); });
      ASSERT_NE(kind, all.end());
      std::uint64_t refusals = 0;
      long status = 0;
      run(*kind, DrillPlan{1, 0, 0, place}, refusals, status);
      EXPECT_EQ(refusals, 1u) << "the place no longer refuses";
    }
  }
}

// A refusal of memory is told as one, never as a full queue that no one
// filled: an MCP message refused before its session is known (the
// handshake's first), and an anonymous route's request, each get 503 with
// Retry-After and the refusal's own words.
TEST_F(Drilled, ARequestRefusedMemoryIsToldSoNotAsAFullQueue) {
  using velmora::memory::Place;
  const std::pair<const char*, Place> rows[] = {{"initialize", Place::mcp_message},
                                                {"/register", Place::client_registration}};
  const std::vector<Kind> all = kinds();
  for (const auto& [name, place] : rows) {
    SCOPED_TRACE(name);
    const auto kind =
        std::find_if(all.begin(), all.end(), [&](const Kind& k) { return k.name == std::string(name); });
    ASSERT_NE(kind, all.end());
    Sent sent = kind->make(*this);
    ClientResponse answer;
    {
      const Drill drill(DrillPlan{1, 0, 0, place});
      answer = velmora::testing::http_send(sent.request);
      EXPECT_EQ(drill.refusals(), 1u);
    }
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.header("Retry-After"), "5");
    EXPECT_EQ(answer.body, "The server is short of memory for this request; retry later");
    EXPECT_TRUE(eventually([&] { return service.held() == 0; }, 10s)) << service.held();
  }
}

// The store fails half-way through the change a request makes (a trigger
// aborts its last write, after the others), with the request's memory
// refused at each place in turn: the change is held not at all, and the
// same request, once the store is sound again, gets what the first would
// have had.
TEST_F(Drilled, AStoreChangeThatFailsHalfWayIsHeldNotAtAll) {
  struct Fault {
    const char* name;
    std::function<Sent(Drilled&)> make;
  };
  const std::vector<Fault> faults = {
      {"/token with a code", token_with_a_code},
      {"/token with a refresh token", token_with_a_refresh_token},
  };
  const auto store = [this](const std::string& sql) {
    SQLite::Database db((dir / "state.db").string(), SQLite::OPEN_READWRITE);
    db.exec(sql);
  };
  for (const auto& fault : faults) {
    for (std::uint64_t n = 0; n < kMostRefusals; ++n) {
      SCOPED_TRACE(::testing::Message() << fault.name << ", refusal " << n);
      Sent sent = fault.make(*this);
      const std::int64_t access = rows("access_tokens");
      const std::int64_t refresh = rows("refresh_tokens");
      store(
          "CREATE TRIGGER drill_store_fault BEFORE INSERT ON refresh_tokens "
          "BEGIN SELECT RAISE(ABORT, 'the store failed half-way'); END");
      ClientResponse answer;
      std::uint64_t refusals = 0;
      {
        const Drill drill(DrillPlan{n});
        EXPECT_NO_THROW(answer = velmora::testing::http_send(sent.request));
        refusals = drill.refusals();
      }
      store("DROP TRIGGER drill_store_fault");
      EXPECT_GE(answer.status, 400) << answer.body;
      EXPECT_EQ(rows("access_tokens"), access);
      EXPECT_EQ(rows("refresh_tokens"), refresh);
      sent.check(answer);
      EXPECT_TRUE(eventually([&] { return service.held() == 0; }, 10s)) << service.held();
      if (HasFailure() || (n > 0 && refusals == 0)) break;
    }
  }
}

// Refusals at random: each refusable allocation with a chance, so that a
// request meets several in one run.
TEST_F(Drilled, EveryKindOfRequestTakesRefusalsAtRandom) {
  for (const Kind& kind : kinds()) {
    if (wedged) return;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << kind.name << ", seed " << seed);
      std::uint64_t refusals = 0;
      long status = 0;
      if (!run(kind, DrillPlan{0, 0.2, seed}, refusals, status)) break;
    }
  }
}

// A message of a signed-in user that holds 1.9 million small values in one
// array, in every shape the service takes or refuses, with 1, 3 and 6
// members at its top: its tree may take more to be destroyed than to be
// built. The service answers each and lives.
TEST_F(Drilled, SignedInMessagesOfManySmallValuesNeverEndTheService) {
  // A sanitizer's build parses several times slower: fewer values there.
  const int values = velmora::testing::kSanitizedBuild ? 400'000 : 1'900'000;
  std::string zeros = "[0";
  zeros.reserve(2 * static_cast<std::size_t>(values));
  for (int i = 1; i < values; ++i) zeros += ",0";
  zeros += "]";
  struct Shape {
    const char* name;
    std::string members;  // the top-level members, the array among them
    std::optional<std::string> session;
    bool batch = false;
  };
  const std::string z = zeros;
  const std::vector<Shape> shapes = {
      {"notification", R"("jsonrpc":"2.0","method":"notifications/x","params":{"a":)" + z + "}", session},
      {"notification without a session",
       R"("jsonrpc":"2.0","method":"notifications/x","params":{"a":)" + z + "}", std::nullopt},
      {"batch", R"("a":)" + z, session, true},
      {"without jsonrpc", R"("id":1,"method":"ping","a":)" + z, session},
      {"method not a string", R"("jsonrpc":"2.0","id":1,"method":)" + z, session},
      {"tools/call of an unknown session",
       R"("jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_issue","arguments":{"a":)" + z +
           "}}",
       std::string("no-such-session")},
      {"tools/call without a session",
       R"("jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_issue","arguments":{"a":)" + z +
           "}}",
       std::nullopt},
      {"client result", R"("jsonrpc":"2.0","id":1,"result":{"a":)" + z + "}", session},
      {"client error", R"("jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x","data":)" + z + "}",
       session},
      {"cancel carrying it",
       R"("jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"a":)" + z + "}",
       session},
      {"id of it", R"("jsonrpc":"2.0","method":"ping","id":)" + z, session},
  };
  for (const auto& shape : shapes) {
    for (const int members : {1, 3, 6}) {
      SCOPED_TRACE(::testing::Message() << shape.name << ", " << members << " members");
      std::string text = "{" + shape.members;
      // Its own members at the top: colons outside any nested value.
      int count = 0;
      int depth = 0;
      for (const char c : shape.members) {
        depth += (c == '{' || c == '[') ? 1 : (c == '}' || c == ']') ? -1 : 0;
        count += (c == ':' && depth == 0) ? 1 : 0;
      }
      for (int i = count; i < members; ++i) text += ",\"pad" + std::to_string(i) + "\":0";
      text += "}";
      if (shape.batch) text = "[0,0," + text + "]";
      ClientRequest request = mcp(Json(nullptr), session);
      request.headers.pop_back();
      if (shape.session) request.headers.push_back("Mcp-Session-Id: " + *shape.session);
      request.body = std::move(text);
      ClientResponse answer;
      ASSERT_NO_THROW(answer = velmora::testing::http_send(request));
      EXPECT_TRUE(clean(request, answer));
      EXPECT_TRUE(eventually([&] { return service.held() == 0; }, 10s)) << service.held();
      const auto next = velmora::testing::http_send(mcp(call("get_current_user", Json::object()), session));
      EXPECT_NE(next.body.find(R"("isError":false)"), std::string::npos) << next.body.substr(0, 300);
    }
  }
}

// The part of work without a signed-in owner is small here, so that stalled
// heads fill it.
struct CrowdedAnonymous : Drilled {
  static ServiceOptions crowded() {
    ServiceOptions o = drilled_options();
    o.held_anonymous_limit = 256 * 1024;
    o.held_floor_per_user = 64 * 1024;
    return o;
  }
  CrowdedAnonymous() : Drilled(crowded()) {}
};

// With the anonymous part full of stalled heads, a registration of 1,419
// bytes, 700 zeros where its redirect URIs go: answered, and the service
// lives and holds nothing once the crowd has gone.
TEST_F(CrowdedAnonymous, ARegistrationIsAnsweredWhenTheAnonymousPartIsFull) {
  std::vector<velmora::testing::RawConnection> stalled;
  const int port = service.port();
  // Each holds a head's buffer, 8 KiB: together more than the part, which
  // is full once another head would not fit.
  for (int i = 0; i < 48; ++i) {
    auto& conn = stalled.emplace_back(port);
    ASSERT_TRUE(conn.send("POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(7'900, 'a')));
  }
  ASSERT_TRUE(eventually([&] { return service.held() > 256 * 1024 - kHeadLimit; }, 10s)) << service.held();
  std::string body = R"({"redirect_uris":[0)";
  for (int i = 1; i < 700; ++i) body += ",0";
  body += "]}";
  ASSERT_EQ(body.size(), 1'419u);
  ClientRequest request{
      "POST", origin + "/register", {"Content-Type: application/json", "Connection: close"}, body};
  ClientResponse answer;
  ASSERT_NO_THROW(answer = velmora::testing::http_send(request));
  EXPECT_TRUE(answer.status == 422 || answer.status == 503) << answer.status << " " << answer.body;
  EXPECT_TRUE(clean(request, answer));
  stalled.clear();
  EXPECT_TRUE(eventually([&] { return service.held() == 0; }, 10s)) << service.held();
  auto again = velmora::testing::http_send({"POST",
                                            origin + "/register",
                                            {"Content-Type: application/json", "Connection: close"},
                                            Json{{"redirect_uris", {kRedirect}}}.dump()});
  EXPECT_EQ(again.status, 201) << again.body;
}

// A user's part is small here, so that a few calls held at the tracker fill
// it.
struct SmallPart : Drilled {
  static ServiceOptions small() {
    ServiceOptions o = drilled_options();
    o.held_requests_per_user = 2 * 1024 * 1024;
    o.held_floor_per_user = 256 * 1024;
    return o;
  }
  SmallPart() : Drilled(small()) {}
};

// The user's part is full of calls held at the tracker; a cancel padded
// past the size of a small notification is answered, and once the held
// calls end, the user's next call runs.
TEST_F(SmallPart, APaddedCancelWhileTheUsersPartIsFullLeavesTheUsersCallsGoing) {
  held->set(false, true);
  std::vector<std::thread> callers;
  std::vector<ClientResponse> answers(kToolCallsPerUser);
  for (std::size_t i = 0; i < kToolCallsPerUser; ++i) {
    Json message = call("get_issue", {{"issue_id", "HELD-1"}});
    message["params"]["_meta"] = {{"pad", std::string(400'000, 'p')}};
    callers.emplace_back([this, i, r = mcp(message, session), &answers] {
      try {
        answers[i] = velmora::testing::http_send(r);
      } catch (const std::exception& e) {
        answers[i].body = e.what();
      }
    });
  }
  // Some are held at the tracker, the others refused for room.
  ASSERT_TRUE(eventually(
      [&] {
        int refused = 0;
        for (const auto& a : answers) refused += a.body.find("-32000") != std::string::npos ? 1 : 0;
        return held->arrived() + refused == static_cast<int>(kToolCallsPerUser) && held->arrived() > 0;
      },
      20s));
  const Json cancel{{"jsonrpc", "2.0"},
                    {"method", "notifications/cancelled"},
                    {"params", {{"requestId", 4242}, {"reason", std::string(70'000, 'x')}}}};
  const ClientRequest request = mcp(cancel, session);
  ClientResponse answer;
  ASSERT_NO_THROW(answer = velmora::testing::http_send(request));
  EXPECT_TRUE(answer.status == 202 || answer.status == 503) << answer.status << " " << answer.body;
  EXPECT_TRUE(clean(request, answer));
  held->set(true);
  for (auto& t : callers) t.join();
  ClientRequest next = mcp(call("get_issue", {{"issue_id", issue}}), session);
  next.timeout = 10s;
  const auto got = velmora::testing::http_send(next);
  EXPECT_NE(got.body.find(R"("isError":false)"), std::string::npos) << got.body.substr(0, 300);
  EXPECT_TRUE(eventually([&] { return service.held() == 0; }, 10s)) << service.held();
}

}  // namespace
}  // namespace velmora_mcp::web
