// `vel mcp serve` as real MCP clients meet it over streamable HTTP: the
// official TypeScript SDK client with users' bearer tokens seeded in a
// temporary store, the fake tracker behind the service.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/fake_tracker.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/spawn_env.hpp"
#include "support/store_seed.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/open.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using velmora::testing::base_env;
using velmora::testing::FakeTracker;
using velmora::testing::find_on_path;
using velmora::testing::inherited_path;
using velmora::testing::ProcessOptions;
using velmora::testing::ReservedPort;
using velmora::testing::run_process;
using velmora::testing::run_sdk_http_client;
using velmora::testing::RunningProcess;
using velmora::testing::seed_user;
using velmora::testing::SeededUser;
using velmora::testing::TempDir;
using velmora::testing::TrackerState;
namespace crypto = velmora_mcp::crypto;

// Directory of the inspector peer; the schema test skips unless its node_modules holds ajv, then
// runs validate_schemas.mjs with this directory as the working directory.
const fs::path inspector_peer = velmora::testing::source_dir() / "tests/peers/mcp_inspector";

// The service's settings: the user's home at `home`, its public URL
// http://127.0.0.1:`port`, the tracker at `tracker_url`.
std::map<std::string, std::string> service_env(const TempDir& home, int port, const std::string& tracker_url,
                                               const std::string& master_key) {
  auto env = base_env(home);
  // The same master key that SetUp used to encrypt the seeded users' Hub tokens, so the service
  // can decrypt them; the session key is freshly generated on each call.
  env["VELMORA_MCP_MASTER_KEY"] = master_key;
  env["VELMORA_MCP_SESSION_KEY"] = crypto::generate_key();
  // These tests reach /mcp with seeded bearer tokens and never go through Hub sign-in, so the
  // issuer only has to be a well-formed URL.
  env["VELMORA_MCP_HUB_ISSUER"] = "http://127.0.0.1:9/hub";
  env["VELMORA_MCP_HUB_CLIENT_ID"] = "vel-mcp";
  env["VELMORA_MCP_PUBLIC_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
  // Points tool calls at the fake tracker, whose requests the tests count afterwards.
  env["YOUTRACK_BASE_URL"] = tracker_url;
  return env;
}

// Two users of the service, Alice and Bob, each with a bearer token; only
// Alice's Hub token opens the tracker.
class McpHttpService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test is skipped, not failed, when the SDK client cannot run here.
    if (auto why = velmora::testing::sdk_unavailable()) SKIP_WITHOUT_PEER(*why);
    // One project with one issue, which the tests read back as DEMO-1.
    tracker_.with_state([](TrackerState& s) {
      s.add_project("DEMO");
      s.add_issue("DEMO", "Served over HTTP", "Read through the service.");
    });
    const std::string master_key = crypto::generate_key();
    const std::string database_url = "sqlite://" + (home_ / "state.db").string();
    {
      // The pool and cipher go out of scope before the service starts on the same database.
      const auto pool = velmora_mcp::db::open(database_url);
      const crypto::Crypto cipher(crypto::decode_master_key(master_key));
      alice_ = seed_user(pool, cipher, {"hub-alice", "alice@example.com", tracker_.token()});
      // Bob's Hub token is one the tracker was never given, unlike Alice's, which is the tracker's
      // own token.
      bob_ = seed_user(pool, cipher, {"hub-bob", "bob@example.com", "hub-token-of-bob"});
    }
    // The reserved number goes both into --bind-addr and into the public base URL, so they always
    // agree.
    port_ = reserved_port_.number();
    ProcessOptions p;
    p.argv = {velmora::testing::vel_binary(),
              "mcp",
              "serve",
              "--bind-addr",
              "127.0.0.1:" + std::to_string(port_),
              "--database-url",
              database_url};
    p.env = service_env(home_, port_, tracker_.base_url(), master_key);
    service_.emplace(p);
    // Tests start only after the service prints its ready line; waiting longer than 30 s fails
    // SetUp with its stderr.
    ASSERT_TRUE(service_->wait_for_stderr("serving velmora-mcp over HTTP", std::chrono::seconds(30)))
        << service_->err();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  // The SDK client's report for `plan` with the service's URL and `user`'s token.
  Json sdk(Json plan, const SeededUser& user) {
    plan["url"] = url();
    plan["token"] = user.bearer;
    const Json report = run_sdk_http_client(plan);
    // A report with a "failure" key fails the expectation but is still returned, so the caller's
    // own checks run and show more.
    EXPECT_FALSE(report.contains("failure")) << report.dump(2) << "\n" << service_->err();
    return report;
  }

  // The tracker requests that carried the Hub token `token`.
  std::size_t tracker_requests_with(const std::string& token) const {
    std::size_t n = 0;
    // The comparison yields a bool, which adds 1 or 0 to the count.
    for (const auto& r : tracker_.requests()) n += r.header("Authorization") == "Bearer " + token;
    return n;
  }

  TempDir home_;
  FakeTracker tracker_;
  SeededUser alice_;
  SeededUser bob_;
  ReservedPort reserved_port_;
  int port_ = 0;
  // Optional so the process is launched only after the store is seeded; emplace starts it.
  std::optional<RunningProcess> service_;
};

// The HTTP exchanges of a report with that method, in order.
std::vector<Json> exchanges(const Json& report, const std::string& method) {
  // Keeps the report's order, which the callers rely on to find the last POST.
  std::vector<Json> out;
  for (const auto& e : report["http"]) {
    if (e["method"] == method) out.push_back(e);
  }
  return out;
}

// Alice's session calls two tools, ends with DELETE, then tries one more call on the ended
// session.
TEST_F(McpHttpService, SdkSessionCallsToolsAsItsUserThenDeleteEndsIt) {
  const Json report =
      sdk({{"mode", "session"},
           {"calls", Json::array({{{"name", "get_issue"}, {"arguments", {{"issue_id", "DEMO-1"}}}},
                                  {{"name", "list_projects"}, {"arguments", Json::object()}}})},
           {"callAfterEnd", {{"name", "list_projects"}, {"arguments", Json::object()}}}},
          alice_);

  EXPECT_EQ(report["server"]["name"], "velmora-mcp");
  EXPECT_EQ(report["protocolVersion"], "2025-11-25");
  // The same tool count the schema test expects validate_schemas.mjs to have checked.
  EXPECT_EQ(report["tools"].size(), 38u);
  ASSERT_EQ(report["calls"].size(), 2u) << report.dump(2);
  for (const auto& call : report["calls"]) EXPECT_EQ(call.value("isError", true), false) << call.dump(2);
  EXPECT_EQ(Json::parse(report["calls"][0]["text"].get<std::string>())["issue"]["idReadable"], "DEMO-1");
  // Every tracker request went out with Alice's Hub token.
  EXPECT_GT(tracker_.requests().size(), 0u);
  // Equal to the total only if no tracker request carried another token.
  EXPECT_EQ(tracker_requests_with(tracker_.token()), tracker_.requests().size());

  // Requests are answered as event streams, the notification with 202, the
  // SDK's listening GET with 405; DELETE ends the session, and the last POST,
  // a call on the ended session, gets 404 without reaching the tracker.
  auto posts = exchanges(report, "POST");
  ASSERT_GE(posts.size(), 5u) << report.dump(2);
  // The last POST is the call after DELETE; it is taken out so the loop below checks only
  // exchanges of the live session.
  const Json after_end = posts.back();
  posts.pop_back();
  for (const auto& e : posts) {
    if (e["rpc"] == "notifications/initialized") {
      EXPECT_EQ(e["status"], 202) << e.dump();
    } else {
      EXPECT_EQ(e["status"], 200) << e.dump();
      // rfind at position 0 tests for a prefix, so a Content-Type with parameters still passes.
      EXPECT_EQ(e.value("contentType", "").rfind("text/event-stream", 0), 0u) << e.dump();
    }
  }
  const auto gets = exchanges(report, "GET");
  ASSERT_FALSE(gets.empty()) << report.dump(2);
  for (const auto& e : gets) EXPECT_EQ(e["status"], 405) << e.dump();
  const auto deletes = exchanges(report, "DELETE");
  ASSERT_EQ(deletes.size(), 1u) << report.dump(2);
  // Any 2xx status is accepted for the DELETE.
  EXPECT_EQ(deletes[0]["status"].get<int>() / 100, 2) << deletes[0].dump();
  EXPECT_EQ(report["terminated"], true);
  EXPECT_EQ(report["afterEnd"]["status"], 404) << report["afterEnd"].dump();
  EXPECT_EQ(after_end["sessionId"], report["sessionId"]);
  EXPECT_EQ(after_end["status"], 404);
  // Exactly one project listing reached the tracker: the call after the session ended did not.
  EXPECT_EQ(tracker_.requests("GET", "/api/admin/projects").size(), 1u);
}

// Bob resumes Alice's open session and is refused; Alice then resumes it and her call succeeds, so
// the refusal did not close it.
TEST_F(McpHttpService, AnotherUsersTokenOnAnOpenSessionGets404AndLeavesItOpen) {
  const Json opened = sdk({{"mode", "session"}, {"keepOpen", true}}, alice_);
  const std::string session_id = opened["sessionId"];
  ASSERT_FALSE(session_id.empty());
  const Json call = {{"name", "get_issue"}, {"arguments", {{"issue_id", "DEMO-1"}}}};

  const std::size_t before = tracker_.requests().size();
  const Json intruder = sdk({{"mode", "resume"}, {"sessionId", session_id}, {"call", call}}, bob_);
  EXPECT_EQ(intruder["call"]["status"], 404) << intruder.dump(2);
  // An unchanged count means Bob's refused call made no tracker request.
  EXPECT_EQ(tracker_.requests().size(), before);

  const Json owner = sdk({{"mode", "resume"}, {"sessionId", session_id}, {"call", call}}, alice_);
  EXPECT_EQ(owner["call"].value("isError", true), false) << owner.dump(2);
  // Alice's resumed call reached the tracker with her own Hub token.
  EXPECT_GT(tracker_requests_with(tracker_.token()), 0u);
}

TEST_F(McpHttpService, ToolSchemasListedOverHttpPassTheJsonSchema2020_12MetaSchema) {
  if (!fs::exists(inspector_peer / "node_modules/ajv")) {
    SKIP_WITHOUT_PEER("ajv (MCP inspector peer) is not installed; run scripts/install-test-peers.sh");
  }
  const fs::path tools = home_ / "tools.json";
  // The SDK writes the listed tool schemas to tools.json for the validator to read.
  sdk({{"mode", "session"}, {"keepOpen", true}, {"toolsFile", tools.string()}}, alice_);
  ProcessOptions p;
  p.argv = {find_on_path("node")->string(), (inspector_peer / "validate_schemas.mjs").string(),
            tools.string()};
  // Node gets only the inherited PATH, nothing of the service's settings.
  p.env = {{"PATH", inherited_path()}};
  p.cwd = inspector_peer;
  const auto checked = run_process(p);
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  // Every one of the 38 listed tools was checked, and the problems list is empty.
  EXPECT_EQ(report["checked"], 38);
  EXPECT_EQ(report["problems"], Json::array()) << report.dump(2);
}

}  // namespace
