// An MCP client that knows only the URL of `vel mcp serve` connects the way
// real clients do: the official TypeScript SDK's OAuth client discovers the
// service, registers, sends its user through Hub (the fake Hub) and the
// consent page, exchanges the code, calls tools with the token, refreshes it,
// and a rotated refresh token presented again ends the whole grant. mcp-remote,
// the proxy desktop clients run, connects the same way with a stand-in browser.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_hub.hpp"
#include "support/fake_tracker.hpp"
#include "support/http_client.hpp"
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
using velmora::testing::FakeTracker;
using velmora::testing::free_local_port;
using velmora::testing::http_send;
using velmora::testing::ProcessOptions;
using velmora::testing::RunningProcess;
using velmora::testing::TempDir;
using velmora::testing::TrackerState;
namespace crypto = velmora_mcp::crypto;

FakeTracker::Options any_bearer() {
  FakeTracker::Options options;
  options.check_token = false;
  return options;
}

// `vel mcp serve` with an empty store whose allowlist holds Alice's Hub
// login, Hub at the fake Hub, the tracker at the fake tracker.
class McpOAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_.with_state([](TrackerState& s) {
      s.add_project("DEMO");
      s.add_issue("DEMO", "Reached with a Hub token", "Through the OAuth flow.");
    });
    hub_.add_user("hub-alice", FakeHub::hub_user("hub-alice", "alice", "Alice", "alice@example.com"));
    hub_.sign_in_as("hub-alice");
    const std::string database_url = "sqlite://" + (home_ / "state.db").string();
    velmora_mcp::db::add_allowlist_entry(velmora_mcp::db::open(database_url), "alice", std::nullopt);

    port_ = free_local_port();
    ProcessOptions p;
    p.argv = {VEL_BINARY,
              "mcp",
              "serve",
              "--bind-addr",
              "127.0.0.1:" + std::to_string(port_),
              "--database-url",
              database_url,
              "--public-base-url",
              origin()};
    p.env = base_env(home_);
    p.env["VELMORA_MCP_MASTER_KEY"] = crypto::generate_key();
    p.env["VELMORA_MCP_SESSION_KEY"] = crypto::generate_key();
    p.env["VELMORA_MCP_HUB_ISSUER"] = hub_.issuer();
    p.env["VELMORA_MCP_HUB_CLIENT_ID"] = "vel-mcp";
    p.env["VELMORA_MCP_HUB_CLIENT_SECRET"] = "hub-secret";
    // Another public URL in the environment than the option's: the option
    // serves everything, the Hub callback included.
    p.env["VELMORA_MCP_PUBLIC_BASE_URL"] = "https://stale.example";
    p.env["YOUTRACK_BASE_URL"] = tracker_.base_url();
    service_.emplace(p);
    ASSERT_TRUE(service_->wait_for_stderr("serving velmora-mcp over HTTP", std::chrono::seconds(30)))
        << service_->err();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  TempDir home_;
  FakeTracker tracker_{any_bearer()};
  FakeHub hub_;
  int port_ = 0;
  std::optional<RunningProcess> service_;
};

TEST_F(McpOAuth, SdkClientSignsInThroughHubConsentsCallsToolsRefreshesAndLosesTheGrantOnReuse) {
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

  // The rotated refresh token again: refused, and the newest access token is dead.
  EXPECT_EQ(report["reuse"]["status"], 400);
  EXPECT_EQ(report["reuse"]["body"]["error"], "invalid_grant");
  EXPECT_EQ(report["afterReuse"]["status"], 401);

  // Nothing secret reached the log.
  const std::string log = service_->err();
  for (const char* secret : {"code=", "refresh_token", "access_token", "vel_mcp_session=", "csrf_token"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(McpOAuth, AnIdentityOffTheAllowlistIsRefusedAtTheCallbackAndGetsNoSession) {
  hub_.add_user("hub-mallory", FakeHub::hub_user("hub-mallory", "mallory", "Mallory"));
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
}

// mcp-remote as a desktop client runs it: when it opens the browser, the
// stand-in browser first on PATH signs Alice in at Hub and consents; the
// proxy then lists the tools and calls one with the token it received.
TEST_F(McpOAuth, McpRemoteSignsInThroughTheBrowserListsToolsAndCallsOne) {
  namespace fs = std::filesystem;
  const fs::path peer = fs::path(VEL_SOURCE_DIR) / "tests/peers/mcp_remote";
  const auto node = velmora::testing::find_on_path("node");
  if (!node || !fs::exists(peer / "node_modules/mcp-remote/dist/proxy.js")) {
    SKIP_WITHOUT_PEER("mcp-remote is not installed; run scripts/install-test-peers.sh");
  }
  TempDir run;
  const Json plan = {{"url", origin() + "/mcp"},
                     {"callback_port", free_local_port()},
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

}  // namespace
