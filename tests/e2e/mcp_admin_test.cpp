// The administration pages of `vel mcp serve` as the person who runs the
// service uses them: signed in as an administrator, over plain HTTP and in
// headless Chromium, with Alice's MCP client cut off when she is disabled.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/browser_session.hpp"
#include "support/build_paths.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_tracker.hpp"
#include "support/http_client.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/spawn_env.hpp"
#include "support/store_seed.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = velmora_mcp::crypto;
namespace db = velmora_mcp::db;
using Json = nlohmann::json;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::http_send;
using velmora::testing::ProcessOptions;
using velmora::testing::RunningProcess;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

// Directory of the Node script that drives Chromium; the script and its node_modules must be
// present for the browser test to run.
const fs::path browser_peer = velmora::testing::source_dir() / "tests/peers/admin_browser";

// Every test gets its own home, fake tracker, fake Hub, port, fresh keys and SQLite store. Root
// and Alice are seeded in SetUp before the server starts. Members initialise in declaration order,
// so the port and the database URL can read the reservation and the home declared above them.
struct McpAdmin : ::testing::Test {
  TempDir home;
  velmora::testing::FakeTracker tracker;
  velmora::testing::FakeHub hub;
  velmora::testing::ReservedPort reserved_port;
  int port = reserved_port.number();
  std::string master_key = crypto::generate_key();
  std::string session_key = crypto::generate_key();
  std::string database_url = "sqlite://" + (home / "state.db").string();
  // Stays 0 until SetUp seeds the administrator.
  std::int64_t root = 0;
  velmora::testing::SeededUser alice;
  std::unique_ptr<RunningProcess> vel;

  void SetUp() override {
    {
      // The pool exists only in this block, so the test's own handle is gone before the server
      // opens the same database.
      const auto pool = db::open(database_url);
      root = velmora::testing::seed_admin(pool, "hub-root", "root@example.com", "Root");
      // Alice is stored through a Crypto built from the same master key the server is later given,
      // so the server can read what was seeded.
      alice = velmora::testing::seed_user(pool, crypto::Crypto(crypto::decode_master_key(master_key)),
                                          {"hub-alice", "alice@example.com", "hub-token-of-alice"});
    }
    // The bootstrap administrator is the person signed in at Hub.
    hub.add_user("hub-root",
                 velmora::testing::FakeHub::hub_user("hub-root", "root", "Root", "root@example.com"));
    // The fake Hub answers sign-ins as hub-root, whose login "root" is the one named below as the
    // bootstrap administrator.
    hub.sign_in_as("hub-root");
    ProcessOptions p;
    p.argv = {velmora::testing::vel_binary(), "mcp", "serve", "--bind-addr",
              "127.0.0.1:" + std::to_string(port)};
    p.env = velmora::testing::base_env(home);
    p.env["YOUTRACK_BASE_URL"] = tracker.base_url();
    p.env["VELMORA_MCP_PUBLIC_BASE_URL"] = origin();
    p.env["VELMORA_MCP_DATABASE_URL"] = database_url;
    p.env["VELMORA_MCP_MASTER_KEY"] = master_key;
    p.env["VELMORA_MCP_SESSION_KEY"] = session_key;
    p.env["VELMORA_MCP_HUB_ISSUER"] = hub.issuer();
    p.env["VELMORA_MCP_HUB_CLIENT_ID"] = "vel-mcp";
    p.env["VELMORA_MCP_HUB_CLIENT_SECRET"] = "hub-secret";
    p.env["VELMORA_MCP_ADMIN_HUB_LOGIN"] = "root";
    p.timeout = 120s;
    vel = std::make_unique<RunningProcess>(p);
    // No test sends a request until the server has logged that it is serving; on timeout its
    // stderr is shown.
    ASSERT_TRUE(vel->wait_for_stderr("serving velmora-mcp over HTTP", 20s)) << vel->err();
  }

  // Also used as the public base URL and as the Origin header of form posts, so the posts look
  // same-site.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The anti-forgery token of the dashboard's forms, as `cookie` sees the page.
  std::string form_token(const std::string& cookie) const {
    auto page = http_send({"GET", origin() + "/admin", {cookie}});
    EXPECT_EQ(page.status, 200) << page.body;
    const std::string field = "name=\"csrf_token\" value=\"";
    const auto at = page.body.find(field);
    // An empty token means the field was missing; callers assert on that.
    if (at == std::string::npos) return "";
    const auto start = at + field.size();
    // The token is the text between the value's opening quote and the next quote.
    return page.body.substr(start, page.body.find('"', start) - start);
  }

  // What an MCP client holding Alice's access token gets from /mcp.
  long alice_on_mcp() const {
    return http_send(
               {"POST",
                origin() + "/mcp",
                {"Content-Type: application/json", "Accept: application/json, text/event-stream",
                 "Authorization: Bearer " + alice.bearer},
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",
                          "capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"})
        .status;
  }
};

TEST_F(McpAdmin, AnAdministratorDisablesAUserWhoseClientIsThenRefused) {
  const std::string cookie =
      "Cookie: vel_mcp_session=" + velmora::testing::signed_in_cookie(session_key, root);
  // Without the session cookie the dashboard is refused with 403.
  EXPECT_EQ(http_send({"GET", origin() + "/admin"}).status, 403);

  auto page = http_send({"GET", origin() + "/admin", {cookie}});
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string token_field = "name=\"csrf_token\" value=\"";
  const auto token_at = page.body.find(token_field);
  ASSERT_NE(token_at, std::string::npos) << page.body;
  // The token is read as form_token does, but with assertions here so a missing field stops the
  // test.
  const std::string token =
      page.body.substr(token_at + token_field.size(),
                       page.body.find('"', token_at + token_field.size()) - token_at - token_field.size());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(alice_on_mcp(), 200);

  // Every post carries the cookie, the form content type and a matching Origin, so only the
  // anti-forgery token varies between the two attempts.
  auto post = [&](const std::string& path, const std::string& body) {
    return http_send({"POST",
                      origin() + path,
                      {cookie, "Content-Type: application/x-www-form-urlencoded", "Origin: " + origin()},
                      body});
  };
  const std::string disable_alice = "user_id=" + std::to_string(alice.user_id);
  EXPECT_EQ(post("/admin/users/disable", disable_alice).status, 403) << "no anti-forgery token";
  // The refused post changed nothing: Alice still gets through.
  EXPECT_EQ(alice_on_mcp(), 200);
  auto done = post("/admin/users/disable", disable_alice + "&csrf_token=" + token);
  // A success redirects back to the dashboard rather than rendering a page.
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(done.header("Location"), "/admin");
  EXPECT_EQ(alice_on_mcp(), 401);

  // SIGTERM must give a clean exit. Only then is the full log read, to find the disable entry and
  // to confirm the form token was never written.
  vel->signal(SIGTERM);
  auto r = vel->wait(10s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("db: disabled user and revoked tokens"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(token), std::string::npos) << "no form token in the log";
}

// Why the browser run cannot happen here, or nullopt.
std::optional<std::string> browser_unavailable() {
  // Each missing peer returns its own reason, which the skip message passes on.
  if (!velmora::testing::find_on_path("chromium")) return "chromium is not installed";
  if (!velmora::testing::find_on_path("node")) return "node is not installed";
  if (!fs::exists(browser_peer / "node_modules/playwright-core")) return "playwright-core is not installed";
  return std::nullopt;
}

TEST_F(McpAdmin, InHeadlessChromium) {
  if (auto why = browser_unavailable()) SKIP_WITHOUT_PEER(*why + "; run scripts/install-test-peers.sh");
  const fs::path artifacts = velmora::testing::build_dir() / "test-artifacts/admin-browser";
  // Old artifacts are removed, so the size checks below see only this run's screenshots.
  fs::remove_all(artifacts);
  // The padded, mixed-case entry is expected back trimmed with its case kept. The setting's key
  // shows trimmed, while its value shows trimmed but is stored exactly as typed.
  const Json plan = {
      {"chromium", velmora::testing::find_on_path("chromium")->string()},
      {"base_url", origin()},
      {"artifacts", artifacts.string()},
      {"new_entry", "  Carol@Example.com "},
      {"disable", "hub-alice"},
      {"setting", {{"key", " greeting "}, {"value", " hello there "}}},
  };
  std::ofstream(home / "plan.json") << plan.dump();
  ProcessOptions p;
  p.argv = {velmora::testing::find_on_path("node")->string(), (browser_peer / "admin_session.mjs").string(),
            (home / "plan.json").string()};
  p.env = velmora::testing::base_env(home);
  p.cwd = browser_peer;
  p.timeout = 120s;
  auto run = velmora::testing::run_process(p);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json report = Json::parse(run.out);
  ASSERT_TRUE(report["failure"].is_null()) << report["failure"].get<std::string>() << "\n" << vel->err();
  const auto& steps = report["steps"];
  // Seven steps, one for each screenshot checked at the end.
  ASSERT_EQ(steps.size(), 7u) << steps.dump(2);
  // One POST to the Hub token endpoint means the administrator signed in exactly once.
  EXPECT_EQ(hub.server().requests("POST", velmora::testing::FakeHub::kTokenPath).size(), 1u)
      << "the administrator signed in through Hub once";

  // Returns the row whose first cell equals `first`, or a JSON null when none does.
  auto row_with = [](const Json& rows, const std::string& first) -> Json {
    for (const auto& row : rows) {
      if (row[0] == first) return row;
    }
    return nullptr;
  };
  EXPECT_EQ(steps[0]["status"], 200);
  EXPECT_EQ(steps[0]["signed_in_as"], "Root");
  // Cell 4 holds the user's status and cell 5 the count of live tokens.
  EXPECT_EQ(row_with(steps[0]["users"], "hub-alice")[4], "active");
  EXPECT_EQ(row_with(steps[0]["users"], "hub-alice")[5], "1") << "her live access token";

  EXPECT_EQ(steps[1]["url"], origin() + "/admin") << "back on the dashboard after the post";
  // Cell 1 names who added the entry, here the signed-in administrator.
  EXPECT_EQ(row_with(steps[1]["allowlist"], "Carol@Example.com")[1], "Root") << steps[1].dump();
  EXPECT_TRUE(row_with(steps[2]["allowlist"], "Carol@Example.com").is_null()) << steps[2].dump();

  const Json alice_row = row_with(steps[3]["users"], "hub-alice");
  EXPECT_EQ(alice_row[4], "disabled");
  EXPECT_EQ(alice_row[5], "0");
  // The disable done in the browser also cuts off Alice's MCP client.
  EXPECT_EQ(alice_on_mcp(), 401);

  EXPECT_EQ(row_with(steps[4]["settings"], "greeting")[1], "hello there") << steps[4].dump();
  {
    // Reads the store directly, so the check covers what was saved and not just what the page
    // shows.
    const auto settings = db::list_settings(db::open(database_url));
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].value, " hello there ") << "the value is stored as typed";
  }

  EXPECT_EQ(steps[5]["name"], "cross-site-refused");
  EXPECT_EQ(steps[5]["status"], 403);
  // A form posted from another origin is refused with this message. Step 6 then confirms that its
  // planted entry never reached the allowlist.
  EXPECT_EQ(steps[5]["message"], "Forbidden: this form was not sent from this site.");
  EXPECT_TRUE(row_with(steps[6]["allowlist"], "planted-by-another-site").is_null());

  for (const char* shot :
       {"1-dashboard.png", "2-allowlist-added.png", "3-allowlist-removed.png", "4-user-disabled.png",
        "5-setting-saved.png", "6-cross-site-refused.png", "7-dashboard-after.png"}) {
    // A screenshot over 1000 bytes counts as written.
    EXPECT_GT(fs::file_size(artifacts / shot), 1000u) << shot;
  }
}

TEST_F(McpAdmin, TheAdministratorCannotDisableThemselvesOrTheBootstrapAdministrator) {
  // Root is signed in; "hub-boss" is the row of the bootstrap login as an
  // earlier configuration named it (marked admin).
  const std::int64_t boss =
      velmora::testing::seed_admin(db::open(database_url), "hub-boss", std::nullopt, "Boss");
  const std::string cookie =
      "Cookie: vel_mcp_session=" + velmora::testing::signed_in_cookie(session_key, root);
  const std::string token = form_token(cookie);
  ASSERT_FALSE(token.empty());
  for (const std::int64_t target : {root, boss}) {
    auto refused =
        http_send({"POST",
                   origin() + "/admin/users/disable",
                   {cookie, "Content-Type: application/x-www-form-urlencoded", "Origin: " + origin()},
                   "user_id=" + std::to_string(target) + "&csrf_token=" + token});
    // Both the signed-in administrator and the bootstrap row are refused with 400 and a message,
    // and each stays active in the store.
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_NE(refused.body.find("cannot be disabled"), std::string::npos) << refused.body;
    EXPECT_EQ(db::get_user_by_id(db::open(database_url), target)->status, "active") << target;
  }
  // Still the administrator, and the page offers no form that would lock them out.
  auto page = http_send({"GET", origin() + "/admin", {cookie}});
  ASSERT_EQ(page.status, 200);
  // The dashboard offers no disable form for root's own id, though it still offers one for Alice.
  EXPECT_EQ(page.body.find("name=\"user_id\" value=\"" + std::to_string(root) + "\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"user_id\" value=\"" + std::to_string(alice.user_id) + "\""),
            std::string::npos);
  EXPECT_NE(page.body.find("The allowlist decides who may sign in"), std::string::npos);
}

}  // namespace
