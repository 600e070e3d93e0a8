// An MCP client that knows only the URL of `vel mcp serve` connects the way
// real clients do: the official TypeScript SDK's OAuth client discovers the
// service, registers, sends its user through Hub (the fake Hub) and the
// consent page, exchanges the code, calls tools with the token, refreshes it,
// and a rotated refresh token presented again at once gets its successor
// again, revoking nothing. mcp-remote,
// the proxy desktop clients run, connects the same way with a stand-in browser.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_oauth_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_tracker.hpp"
#include "support/http_client.hpp"
#include "support/mcp_oauth_client.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/spawn_env.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::base_env;
using velmora::testing::FakeHub;
using velmora::testing::http_send;
using velmora::testing::McpOAuth;
using velmora::testing::McpOAuthClient;
using velmora::testing::ProcessOptions;
using velmora::testing::ReservedPort;
using velmora::testing::TempDir;

// Holds Hub's token requests, from the next one on, until the test lets
// them go (or `hold` passes); tells when the first of them arrived.
class HubHold {
 public:
  explicit HubHold(FakeHub& hub, std::chrono::milliseconds hold = std::chrono::minutes(1)) : hub_(hub) {
    hub_.on_token_request([this, hold] {
      std::unique_lock lock(mutex_);
      arrived_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, hold, [&] { return released_; });
    });
  }
  ~HubHold() {
    release();
    hub_.on_token_request({});
  }
  bool wait_arrived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  FakeHub& hub_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

TEST_F(McpOAuth, SdkClientSignsInThroughHubConsentsCallsToolsRefreshesAndARetriedRefreshGetsItsSuccessor) {
  if (auto why = velmora::testing::sdk_unavailable()) SKIP_WITHOUT_PEER(*why);
  const Json report = velmora::testing::run_sdk_oauth_client(
      {{"url", origin() + "/mcp"},
       {"redirectUrl", "http://127.0.0.1:33418/callback"},
       {"calls", Json::array({{{"name", "get_issue"}, {"arguments", {{"issue_id", "DEMO-1"}}}}})}});
  ASSERT_FALSE(report.contains("failure")) << report.dump(2) << "\n" << service_->err();

  // Registration, and the browser's road: /authorize, Hub, the callback, back
  // to /authorize for the consent page, the consent POST.
  EXPECT_EQ(report["client"]["token_endpoint_auth_method"], "none");
  EXPECT_EQ(report["scopeAsked"], "offline_access");
  const auto& steps = report["browser"];
  ASSERT_EQ(steps.size(), 5u) << steps.dump(2);
  EXPECT_EQ(steps[0]["url"].get<std::string>().rfind(origin() + "/authorize?", 0), 0u);
  EXPECT_EQ(steps[1]["url"].get<std::string>().rfind(hub_.issuer() + "/api/rest/oauth2/auth?", 0), 0u);
  EXPECT_EQ(steps[2]["url"].get<std::string>().rfind(origin() + "/oauth/hub/callback?", 0), 0u);
  EXPECT_EQ(steps[3]["url"], steps[0]["url"]);
  EXPECT_EQ(steps[3]["status"], 200);
  EXPECT_EQ(steps[4]["method"], "POST");
  EXPECT_EQ(report["consentPage"]["clientName"], "velmora SDK OAuth test");
  EXPECT_EQ(report["consentPage"]["redirectShown"], "http://127.0.0.1:33418/callback");
  EXPECT_EQ(report["consentPage"]["cacheControl"], "no-store");
  EXPECT_EQ(report["stateReturned"], true);

  // Tool calls reach the tracker with Alice's Hub token, before and after the refresh.
  EXPECT_EQ(report["tools"], 38);
  ASSERT_EQ(report["calls"].size(), 1u);
  EXPECT_EQ(report["calls"][0]["isError"], false) << report["calls"].dump(2);
  EXPECT_EQ(report["refreshed"], true);
  ASSERT_EQ(report["callsAfterRefresh"].size(), 1u);
  EXPECT_EQ(report["callsAfterRefresh"][0]["isError"], false) << report["callsAfterRefresh"].dump(2);
  ASSERT_FALSE(tracker_.requests().empty());
  for (const auto& r : tracker_.requests()) {
    const std::string bearer = r.header("Authorization").value_or("");
    ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u);
    EXPECT_EQ(hub_.user_of_access_token(bearer.substr(7)), "hub-alice");
  }

  // The rotated refresh token again at once, as a client's retry of an
  // answer it lost: the same successor again, and nothing revoked (the
  // newest access token still works).
  EXPECT_EQ(report["reuse"]["status"], 200) << report["reuse"].dump();
  EXPECT_EQ(report["reuse"]["sameRefreshToken"], true);
  EXPECT_EQ(report["afterReuse"]["status"], 200);

  // Nothing secret reached the log.
  const std::string log = service_->err();
  for (const char* secret : {"code=", "refresh_token", "access_token", "vel_mcp_session=", "csrf_token"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(McpOAuth, AnIdentityOffTheAllowlistIsRefusedAtTheCallbackAndGetsNoSession) {
  hub_.add_user("hub-mallory", FakeHub::hub_user("hub-mallory", "mallory", "Mallory", "mal@example.com"));
  hub_.sign_in_as("hub-mallory");
  auto start = http_send({"GET", origin() + "/login/start"});
  ASSERT_EQ(start.status, 302);
  const std::string cookie = start.header("Set-Cookie").value_or("");
  auto at_hub = http_send({"GET", start.header("Location").value_or("")});
  ASSERT_EQ(at_hub.status, 302);
  const std::string callback = at_hub.header("Location").value_or("");
  ASSERT_EQ(callback.rfind(origin() + "/oauth/hub/callback?", 0), 0u) << callback;
  auto back = http_send({"GET", callback, {"Cookie: " + cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(back.status, 403);
  EXPECT_EQ(back.body, "Access denied: not on the allowlist");
  EXPECT_EQ(back.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(back.header("Set-Cookie"));
  // The operator learns who was refused: allowlist entries match exactly.
  ASSERT_TRUE(service_->wait_for_stderr("mal@example.com", std::chrono::seconds(5))) << service_->err();
  const std::string log = service_->err();
  const auto line_start = log.rfind('\n', log.find("mal@example.com")) + 1;
  const std::string line = log.substr(line_start, log.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("Hub login denied: identity is not on the allowlist"), std::string::npos) << line;
  EXPECT_NE(line.find("mallory"), std::string::npos) << line;
}

// mcp-remote as a desktop client runs it: when it opens the browser, the
// stand-in browser first on PATH signs Alice in at Hub and consents; the
// proxy then lists the tools and calls one with the token it received.
TEST_F(McpOAuth, McpRemoteSignsInThroughTheBrowserListsToolsAndCallsOne) {
  namespace fs = std::filesystem;
  const fs::path peer = velmora::testing::source_dir() / "tests/peers/mcp_remote";
  const auto node = velmora::testing::find_on_path("node");
  if (!node || !fs::exists(peer / "node_modules/mcp-remote/dist/proxy.js")) {
    SKIP_WITHOUT_PEER("mcp-remote is not installed; run scripts/install-test-peers.sh");
  }
  TempDir run;
  const ReservedPort callback_port;
  const Json plan = {{"url", origin() + "/mcp"},
                     {"callback_port", callback_port.number()},
                     {"home", (run / "home").string()},
                     {"browser_log", (run / "browser.log").string()},
                     {"call", {{"name", "get_issue"}, {"arguments", {{"issue_id", "DEMO-1"}}}}}};
  fs::create_directories(run / "home");
  std::ofstream(run / "plan.json") << plan.dump();
  ProcessOptions p;
  p.argv = {node->string(), (peer / "session.mjs").string(), (run / "plan.json").string()};
  p.env = base_env(run);
  p.cwd = peer;
  p.timeout = std::chrono::seconds(90);
  const auto r = velmora::testing::run_process(p);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json report = Json::parse(r.out);
  std::stringstream browser;
  browser << std::ifstream(run / "browser.log").rdbuf();
  ASSERT_TRUE(report["failure"].is_null()) << report.dump(2) << "\nbrowser:\n"
                                           << browser.str() << "\nservice:\n"
                                           << service_->err();

  const auto& answers = report["answers"];
  EXPECT_EQ(answers["1"]["result"]["serverInfo"]["name"], "velmora-mcp") << answers["1"].dump();
  EXPECT_EQ(answers["2"]["result"]["tools"].size(), 38u);
  EXPECT_EQ(answers["3"]["result"]["isError"], false) << answers["3"].dump();
  // The browser went through Hub and the consent form, and brought the code home.
  EXPECT_NE(browser.str().find(hub_.issuer() + "/api/rest/oauth2/auth?"), std::string::npos) << browser.str();
  EXPECT_NE(browser.str().find(R"("method":"POST")"), std::string::npos) << browser.str();
  EXPECT_NE(browser.str().find(R"({"done":200})"), std::string::npos) << browser.str();
  ASSERT_FALSE(tracker_.requests().empty());
  for (const auto& request : tracker_.requests()) {
    const std::string bearer = request.header("Authorization").value_or("");
    ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u);
    EXPECT_EQ(hub_.user_of_access_token(bearer.substr(7)), "hub-alice");
  }
}

// Hub's access tokens live 5 seconds here, inside the service's refresh
// margin: every tool call refreshes Alice's Hub token first.
TEST_F(McpOAuth, AUserWhoseHubAccessTokenExpiresKeepsWorkingThroughRefreshes) {
  hub_.set_token_policy({5, true, "0-0-0-0-0"});
  McpOAuthClient client(origin());
  const auto tokens = client.sign_in();
  ASSERT_FALSE(tokens.access_token.empty());
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(outcome(client.call_tool(tokens.access_token, "get_issue", {{"issue_id", "DEMO-1"}})), "ok")
        << service_->err();
  }
  EXPECT_EQ(hub_token_requests("refresh_token"), 2u);
  const auto asked = hub_.server().requests("GET", FakeHub::kAuthPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query_param("access_type"), "offline");
  const auto reached = tracker_.requests();
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(hub_.user_of_access_token(reached.back().header("Authorization").value_or("").substr(7)),
            "hub-alice");
}

TEST_F(McpOAuth, AUserWhoseHubGrantEndedSignsInAgainAndWorks) {
  hub_.set_token_policy({5, true, "0-0-0-0-0"});
  McpOAuthClient client(origin());
  const auto first = client.sign_in();
  ASSERT_FALSE(first.access_token.empty());
  hub_.end_grant("hub-alice");

  // The call that meets the dead grant fails and says what to do.
  const auto failed = client.call_tool(first.access_token, "get_issue", {{"issue_id", "DEMO-1"}});
  ASSERT_EQ(failed.status, 200);
  EXPECT_NE(failed.message.dump().find("sign in again"), std::string::npos) << failed.message.dump();
  // The next request is sent to sign in, as a client expects it.
  const auto refused = client.call_tool(first.access_token, "get_issue", {{"issue_id", "DEMO-1"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.challenge.value_or("").find("resource_metadata="), std::string::npos);
  EXPECT_EQ(client.refresh(first.refresh_token).status, 400);

  // Signing in again goes through Hub (the browser is still signed in here)
  // and gives a grant that works.
  const auto again = client.sign_in();
  ASSERT_FALSE(again.access_token.empty());
  EXPECT_EQ(hub_.server().requests("GET", FakeHub::kAuthPath).size(), 2u);
  EXPECT_EQ(outcome(client.call_tool(again.access_token, "get_issue", {{"issue_id", "DEMO-1"}})), "ok")
      << service_->err();
}

// An administrator disables Alice while her Hub token is being refreshed:
// Hub's answer is not stored, no Hub token of hers is left, and the call in
// flight fails with the sign-in-again error.
TEST_F(McpOAuth, AUserDisabledDuringAHubRefreshKeepsNoHubToken) {
  hub_.set_token_policy({5, true, "0-0-0-0-0"});
  McpOAuthClient client(origin());
  const auto tokens = client.sign_in();
  ASSERT_FALSE(tokens.access_token.empty());
  auto store = velmora_mcp::db::open(database_url_);
  const auto alice = velmora_mcp::db::get_user_by_hub_id(store, "hub-alice");
  ASSERT_TRUE(alice);

  HubHold hold(hub_);
  auto call = std::async(std::launch::async, [&] {
    return client.call_tool(tokens.access_token, "get_issue", {{"issue_id", "DEMO-1"}});
  });
  ASSERT_TRUE(hold.wait_arrived());
  velmora_mcp::db::disable_user_and_revoke_tokens(store, alice->id);
  hold.release();
  const auto answer = call.get();
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.message.dump().find("sign in again"), std::string::npos) << answer.message.dump();
  EXPECT_FALSE(velmora_mcp::db::get_hub_token(store, alice->id));
}

// SIGTERM while a Hub refresh waits for Hub's answer, which comes after the
// shutdown grace period: Hub has rotated the refresh token, and the new one is
// stored before the process exits (with 0), so after a restart Alice's next
// call works without signing in again.
TEST_F(McpOAuth, SigtermDuringASlowHubRefreshKeepsTheGrantAcrossARestart) {
  hub_.set_token_policy({5, true, "0-0-0-0-0"});
  McpOAuthClient client(origin());
  const auto tokens = client.sign_in();
  ASSERT_FALSE(tokens.access_token.empty());
  {
    HubHold hold(hub_, std::chrono::seconds(7));
    auto call = std::async(std::launch::async, [&] {
      return client.call_tool(tokens.access_token, "get_issue", {{"issue_id", "DEMO-1"}});
    });
    ASSERT_TRUE(hold.wait_arrived());
    service_->signal(SIGTERM);
    const auto ended = service_->wait(std::chrono::seconds(30));
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    call.wait();
  }
  service_.emplace(options_);
  ASSERT_TRUE(service_->wait_for_stderr("serving velmora-mcp over HTTP", std::chrono::seconds(30)))
      << service_->err();
  EXPECT_EQ(outcome(client.call_tool(tokens.access_token, "get_issue", {{"issue_id", "DEMO-1"}})), "ok")
      << service_->err();
}

TEST_F(McpOAuth, AnUnverifiedEmailAndABannedAccountAreRefusedAtTheCallback) {
  velmora_mcp::db::add_allowlist_entry(velmora_mcp::db::open(database_url_), "eve@example.com", std::nullopt);
  auto unverified = FakeHub::hub_user("hub-eve", "eve", "Eve", "eve@example.com");
  unverified["profile"]["email"]["verified"] = false;
  auto banned = FakeHub::hub_user("hub-bob", "alice2", "Bob", "eve@example.com");
  banned["login"] = "alice";  // allowlisted by login
  banned["banned"] = true;
  const struct {
    const char* id;
    Json record;
  } cases[] = {{"hub-eve", unverified}, {"hub-bob", banned}};
  for (const auto& c : cases) {
    hub_.add_user(c.id, c.record);
    hub_.sign_in_as(c.id);
    McpOAuthClient client(origin());
    client.register_client();
    const auto road = client.authorize();
    EXPECT_FALSE(road.code) << c.id;
    ASSERT_TRUE(road.callback_url) << c.id;
    ASSERT_FALSE(road.steps.empty());
    const auto& at_callback = road.steps.back();
    EXPECT_EQ(at_callback.url, *road.callback_url) << c.id;
    EXPECT_EQ(at_callback.response.status, 403) << c.id << ": " << at_callback.response.body;
    EXPECT_FALSE(at_callback.response.header("Set-Cookie")) << c.id;
  }
  EXPECT_FALSE(velmora_mcp::db::get_user_by_hub_id(velmora_mcp::db::open(database_url_), "hub-bob"));
}

// Sixteen refreshes of one token at once rotate it once: every answer
// carries its one successor with an access token of its own, so whichever
// answer the client keeps, its grant works; nothing is revoked.
TEST_F(McpOAuth, SixteenParallelRefreshesAllGetTheOneSuccessorAndRevokeNothing) {
  McpOAuthClient client(origin());
  const auto tokens = client.sign_in();
  ASSERT_FALSE(tokens.refresh_token.empty());
  std::vector<velmora::testing::ClientResponse> answers(16);
  {
    std::vector<std::jthread> racers;
    for (auto& answer : answers) {
      racers.emplace_back([&] { answer = client.refresh(tokens.refresh_token); });
    }
  }
  std::set<std::string> successors;
  std::set<std::string> access_tokens;
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto pair = McpOAuthClient::tokens_of(answer);
    successors.insert(pair.refresh_token);
    access_tokens.insert(pair.access_token);
  }
  ASSERT_EQ(successors.size(), 1u);
  EXPECT_EQ(access_tokens.size(), 16u);
  for (const auto& access : access_tokens) {
    EXPECT_EQ(outcome(client.call_tool(access, "get_issue", {{"issue_id", "DEMO-1"}})), "ok");
  }
  EXPECT_EQ(outcome(client.call_tool(tokens.access_token, "get_issue", {{"issue_id", "DEMO-1"}})), "ok");
  EXPECT_EQ(client.refresh(*successors.begin()).status, 200);
}

TEST_F(McpOAuth, ASecondExchangeOfACodeRevokesTheTokensOfTheFirst) {
  McpOAuthClient client(origin());
  client.register_client();
  const auto road = client.authorize();
  ASSERT_TRUE(road.code);
  const auto tokens = McpOAuthClient::tokens_of(client.exchange(*road.code));
  ASSERT_FALSE(tokens.access_token.empty());
  ASSERT_EQ(outcome(client.call_tool(tokens.access_token, "get_issue", {{"issue_id", "DEMO-1"}})), "ok");

  const auto again = client.exchange(*road.code);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("invalid_grant"), std::string::npos) << again.body;
  EXPECT_EQ(client.call_tool(tokens.access_token, "get_issue", {{"issue_id", "DEMO-1"}}).status, 401);
  EXPECT_EQ(client.refresh(tokens.refresh_token).status, 400);
}

TEST_F(McpOAuth, AReloadedHubCallbackAnswers400AndLogsNoError) {
  // Signed in: the callback URL comes again (a reload, the back button).
  McpOAuthClient client(origin());
  client.register_client();
  const auto road = client.authorize();
  ASSERT_TRUE(road.code);
  ASSERT_TRUE(road.callback_url);
  const auto reloaded = client.browse(*road.callback_url);
  EXPECT_EQ(reloaded.status, 400) << reloaded.body;

  // Refused at the callback (not on the allowlist), then reloaded: the code
  // is spent at Hub.
  hub_.add_user("hub-mallory", FakeHub::hub_user("hub-mallory", "mallory", "Mallory"));
  hub_.sign_in_as("hub-mallory");
  McpOAuthClient other(origin());
  other.register_client();
  const auto refused = other.authorize();
  ASSERT_TRUE(refused.callback_url);
  ASSERT_EQ(refused.steps.back().response.status, 403);
  const auto again = other.browse(*refused.callback_url);
  EXPECT_EQ(again.status, 400) << again.body;

  EXPECT_EQ(service_->err().find(" ERROR "), std::string::npos) << service_->err();
}

}  // namespace
