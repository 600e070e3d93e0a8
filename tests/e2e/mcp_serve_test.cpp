// `vel mcp serve` as an operator runs it: a seeded state store (a user, an
// access token issued to them, their Hub token encrypted with the master
// key), the fake tracker behind, MCP over HTTP in front; the start-up
// errors and their order, a bind conflict, and SIGTERM during a call.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "e2e/mcp_serve_fixture.hpp"
#include "support/fake_tracker.hpp"
#include "support/http_client.hpp"
#include "support/process_runner.hpp"
#include "support/store_seed.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace {

using velmora::testing::listen_on;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::http_send;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::ProcessResult;
using velmora::testing::run_process;
using velmora::testing::RunningProcess;
using namespace std::chrono_literals;

constexpr std::string_view kAccessToken = "access-token-of-alice";
constexpr std::string_view kHubToken = "hub-token-of-alice";

struct McpServe : velmora::testing::McpServeFixture {
  McpServe() : McpServeFixture(std::string(kHubToken)) {}

  // Alice, signed in through an MCP client: her access token and her Hub
  // token (encrypted, without an expiry) in the store.
  void seed_store() {
    auto pool = velmora_mcp::db::open("sqlite://" + database.string());
    const auto user = velmora_mcp::db::upsert_user(pool, "hub-alice", "alice@example.com", "Alice", false).id;
    velmora_mcp::db::insert_oauth_client(pool, "client-1", std::nullopt, R"(["http://127.0.0.1/cb"])",
                                         "Assistant", std::nullopt);
    velmora_mcp::db::insert_access_token(pool, velmora::hash::sha256_hex(kAccessToken), "client-1", user,
                                         "offline_access", velmora_mcp::db::now_unix() + 3600);
    velmora_mcp::crypto::Crypto cipher(velmora_mcp::crypto::decode_master_key(master_key));
    velmora_mcp::db::upsert_hub_token(pool, user, cipher.encrypt(kHubToken), std::nullopt, std::nullopt,
                                      std::nullopt);
  }

  // Requests of Alice's MCP client.
  ClientRequest post(const Json& message, const std::optional<std::string>& session = std::nullopt) const {
    return McpServeFixture::post(std::string(kAccessToken), message, session);
  }
  std::string initialize() const { return McpServeFixture::initialize(std::string(kAccessToken)); }

  static Json answer_of(const ClientResponse& response) {
    auto messages = messages_of(response);
    if (messages.empty()) {
      ADD_FAILURE() << "no answer in: " << response.status << " " << response.body;
      return Json();
    }
    return messages.front();
  }
};

TEST_F(McpServe, ServesToolsToASeededUserWithTheirHubToken) {
  seed_store();
  tracker.with_state(
      [](velmora::testing::TrackerState& s) { s.add_user("alice", "Alice", "alice@example.com"); });
  RunningProcess vel(serve_options());
  ASSERT_TRUE(vel.wait_for_stderr("serving velmora-mcp over HTTP", 20s)) << vel.err();

  // The first request of the process has id 1; a miss is logged at INFO.
  EXPECT_EQ(http_send({"GET", origin() + "/healthz/"}).status, 404);
  EXPECT_EQ(http_send({"GET", origin() + "/healthz"}).body, "ok");

  ClientRequest anonymous = post(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
  anonymous.headers.pop_back();
  auto refused = http_send(anonymous);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized");
  EXPECT_EQ(refused.header("WWW-Authenticate"),
            "Bearer resource_metadata=\"" + origin() +
                "/.well-known/oauth-protected-resource\", scope=\"offline_access\", error=\"invalid_token\"");

  const auto session = initialize();
  auto list = http_send(post(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, session));
  const Json listed = answer_of(list);
  EXPECT_EQ(listed["result"]["tools"].size(), 38u);
  // The upload tool tells an assistant the one way that works over HTTP.
  for (const auto& tool : listed["result"]["tools"]) {
    if (tool["name"] != "add_issue_attachment") continue;
    const std::string description = tool["description"];
    EXPECT_NE(description.find("base64 `content` together with a `filename`"), std::string::npos)
        << description;
    EXPECT_NE(description.find("`file_path` is refused here"), std::string::npos) << description;
  }

  auto call = http_send(post(tool_call(3, "get_current_user"), session));
  const Json answer = answer_of(call);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["isError"], false) << answer.dump();
  auto seen = tracker.requests("GET", "/api/users/me");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kHubToken));

  vel.signal(SIGTERM);
  ProcessResult r = vel.wait(10s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("request_id=1 method=GET path=/healthz/}: handled request status=404"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("path=/healthz}"), std::string::npos) << "health probes log at debug only";
  EXPECT_EQ(r.err.find(kAccessToken), std::string::npos);
  EXPECT_EQ(r.err.find(kHubToken), std::string::npos);
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
}

TEST_F(McpServe, AStoreThatOthersMayReadIsMadePrivateAtStartUp) {
  seed_store();
  fs::permissions(database, fs::perms(0644));
  RunningProcess vel(serve_options());
  ASSERT_TRUE(vel.wait_for_stderr("serving velmora-mcp over HTTP", 20s)) << vel.err();
  EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_NE(vel.err().find("state database file was readable by others"), std::string::npos) << vel.err();
}

TEST_F(McpServe, StartUpChecksTheKeysBeforeTheStoreIsCreated) {
  // Each case leaves out its variable and every one checked after it: the
  // error names the first.
  const std::vector<std::string> order = {"VELMORA_MCP_MASTER_KEY", "VELMORA_MCP_SESSION_KEY",
                                          "VELMORA_MCP_HUB_ISSUER"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto p = serve_options();
    for (std::size_t j = i; j < order.size(); ++j) p.env.erase(order[j]);
    auto r = run_process(p);
    EXPECT_EQ(r.exit_code, 1) << order[i] << ": " << r.err;
    EXPECT_NE(r.err.find("Error: " + order[i] + " environment variable is required"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(database.parent_path())) << order[i];
  }
}

// A refusal keeps its own words as the first line, exactly, for the scripts
// that match it; how to mend the setting or the store comes after it.
TEST_F(McpServe, StartUpRefusalsKeepTheirTextFirstAndSayTheWayOut) {
  const std::string key_way_out =
      "a key is 32 random bytes in Base64: make one with `openssl rand -base64 32`";
  const std::string key_of_16_bytes = "AAECAwQFBgcICQoLDA0ODw==";
  const fs::path not_a_file = home / "a-directory.db";
  struct Case {
    std::string variable;
    std::string value;
    std::string first_line;
    std::vector<std::string> way_out;  // each somewhere in the causes
  };
  const std::vector<Case> cases = {
      {"VELMORA_MCP_MASTER_KEY", "not base64!", "VELMORA_MCP_MASTER_KEY is not valid base64", {key_way_out}},
      {"VELMORA_MCP_MASTER_KEY",
       key_of_16_bytes,
       "master key must decode to 32 bytes, got 16",
       {key_way_out}},
      {"VELMORA_MCP_SESSION_KEY", "%%%", "VELMORA_MCP_SESSION_KEY is not valid base64", {key_way_out}},
      {"VELMORA_MCP_SESSION_KEY",
       key_of_16_bytes,
       "session key must decode to 32 bytes, got 16",
       {key_way_out}},
      {"YOUTRACK_BASE_URL",
       "youtrack.example.com",
       "YOUTRACK_BASE_URL is not a valid URL: youtrack.example.com",
       {"YOUTRACK_BASE_URL must be an http:// or https:// URL with a host"}},
      {"VELMORA_MCP_PUBLIC_BASE_URL",
       "https://",
       "public base URL is not a valid URL: https://",
       {"VELMORA_MCP_PUBLIC_BASE_URL must be an http:// or https:// URL with a host", "the URL has no host"}},
      {"VELMORA_MCP_DATABASE_URL",
       "sqlite://" + not_a_file.string(),
       "opening SQLite pool",
       {not_a_file.string() + ": unable to open database file: Is a directory; the file is owned by ",
        " with mode 0755, and this process runs as "}},
  };
  fs::create_directory(not_a_file);
  fs::permissions(not_a_file, fs::perms(0755));
  for (const auto& c : cases) {
    auto p = serve_options();
    p.env[c.variable] = c.value;
    const auto r = run_process(p);
    EXPECT_EQ(r.exit_code, 1) << c.variable << ": " << r.err;
    EXPECT_NE(r.err.find("Error: " + c.first_line + "\n\nCaused by:\n"), std::string::npos) << r.err;
    for (const auto& part : c.way_out)
      EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_EQ(r.err.find("serving velmora-mcp over HTTP"), std::string::npos);
  }
}

TEST_F(McpServe, ABindConflictNamesTheAddressAfterTheStoreIsOpened) {
  const int taken = listen_on(port);
  ASSERT_GE(taken, 0);
  auto r = run_process(serve_options());
  ::close(taken);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: binding HTTP listener on 127.0.0.1:" + std::to_string(port) +
                       "\n\nCaused by:\n    Address already in use"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("serving velmora-mcp over HTTP"), std::string::npos);
  EXPECT_TRUE(fs::exists(database));
}

// A failed bind ends the start at once: the store's housekeeping starts
// only once the service is bound, so a start-up sweep of many unused
// clients is not waited for.
TEST_F(McpServe, ABindConflictWaitsForNoSweepOfUnusedClients) {
  constexpr int kUnusedClients = 60'000;
  velmora_mcp::db::open("sqlite://" + database.string());
  // Young, and far more than the cap of unused clients keeps.
  velmora::testing::seed_unused_clients(database, kUnusedClients, velmora_mcp::db::now_unix());
  const int taken = listen_on(port);
  ASSERT_GE(taken, 0);
  const auto started = std::chrono::steady_clock::now();
  auto r = run_process(serve_options());
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(taken);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
  EXPECT_LT(took, velmora::testing::scaled(3s));
}

// SIGTERM while a tool call waits on the tracker: the call still answers
// when the tracker does within the grace period, and the process ends with 0
// either way, within a few seconds.
TEST_F(McpServe, SigtermDuringALongCallEndsGracefully) {
  seed_store();
  for (auto tracker_delay : {1500ms, 20'000ms}) {
    auto reached = std::make_shared<std::promise<void>>();
    auto first = std::make_shared<std::once_flag>();
    tracker.route("GET", "/api/users/me", [reached, first, tracker_delay](const HttpRequest&) {
      std::call_once(*first, [&] { reached->set_value(); });
      return HttpResponse::json(200, Json{{"login", "alice"}, {"name", "Alice"}}).after(tracker_delay);
    });
    RunningProcess vel(serve_options());
    ASSERT_TRUE(vel.wait_for_stderr("serving velmora-mcp over HTTP", 20s)) << vel.err();
    const auto session = initialize();
    auto call = std::async(std::launch::async, [&] {
      try {
        return http_send(post(tool_call(7, "get_current_user"), session));
      } catch (const std::exception&) {
        return ClientResponse{};  // the stream was closed before the answer
      }
    });
    reached->get_future().wait();
    const auto signalled = std::chrono::steady_clock::now();
    vel.signal(SIGTERM);
    ProcessResult r = vel.wait(15s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    auto response = call.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(took, 8s);
    if (tracker_delay < 5s) {
      EXPECT_EQ(answer_of(response)["result"]["isError"], false) << response.body;
    } else {
      EXPECT_EQ(response.body.find("\"result\""), std::string::npos) << response.body;
    }
  }
}

}  // namespace
