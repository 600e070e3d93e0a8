#pragma once
// Fixture of the end-to-end tests of the OAuth road of `vel mcp serve`: the
// service with an empty store whose allowlist holds Alice's Hub login, Hub
// at the fake Hub and the tracker at the fake tracker.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/fake_hub.hpp"
#include "support/fake_tracker.hpp"
#include "support/mcp_oauth_client.hpp"
#include "support/process_runner.hpp"
#include "support/spawn_env.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace velmora::testing {

inline FakeTracker::Options any_bearer() {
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
    database_url_ = "sqlite://" + (home_ / "state.db").string();
    const std::string& database_url = database_url_;
    velmora_mcp::db::add_allowlist_entry(velmora_mcp::db::open(database_url), "alice", std::nullopt);

    port_ = reserved_port_.number();
    ProcessOptions p;
    p.argv = {velmora::testing::vel_binary(),
              "mcp",
              "serve",
              "--bind-addr",
              "127.0.0.1:" + std::to_string(port_),
              "--database-url",
              database_url,
              "--public-base-url",
              origin()};
    p.env = base_env(home_);
    p.env["VELMORA_MCP_MASTER_KEY"] = velmora_mcp::crypto::generate_key();
    p.env["VELMORA_MCP_SESSION_KEY"] = velmora_mcp::crypto::generate_key();
    p.env["VELMORA_MCP_HUB_ISSUER"] = hub_.issuer();
    p.env["VELMORA_MCP_HUB_CLIENT_ID"] = "vel-mcp";
    p.env["VELMORA_MCP_HUB_CLIENT_SECRET"] = "hub-secret";
    // Another public URL in the environment than the option's: the option
    // serves everything, the Hub callback included.
    p.env["VELMORA_MCP_PUBLIC_BASE_URL"] = "https://stale.example";
    p.env["YOUTRACK_BASE_URL"] = tracker_.base_url();
    options_ = p;
    service_.emplace(p);
    ASSERT_TRUE(service_->wait_for_stderr("serving velmora-mcp over HTTP", std::chrono::seconds(30)))
        << service_->err();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops the service with SIGTERM (or ends it with another signal, such as
  // SIGKILL) and starts it again on the same store.
  void restart(int signal = SIGTERM) {
    service_->signal(signal);
    const auto ended = service_->wait(std::chrono::seconds(30));
    if (signal == SIGTERM) {
      ASSERT_EQ(ended.exit_code, 0) << service_->err();
    } else {
      ASSERT_EQ(ended.signal, signal) << service_->err();
    }
    service_.emplace(options_);
    ASSERT_TRUE(service_->wait_for_stderr("serving velmora-mcp over HTTP", std::chrono::seconds(30)))
        << service_->err();
  }

  // How many token requests of that grant type the fake Hub received.
  std::size_t hub_token_requests(const std::string& grant_type) {
    std::size_t n = 0;
    for (const auto& r : hub_.server().requests("POST", FakeHub::kTokenPath)) {
      n += FakeHub::parse_form(r.body)["grant_type"] == grant_type ? 1 : 0;
    }
    return n;
  }

  // Alice's get_issue call: the tool's text, or the failure as the client saw it.
  static std::string outcome(const McpOAuthClient::McpAnswer& answer) {
    if (answer.status != 200) return "HTTP " + std::to_string(answer.status);
    if (answer.message.contains("error")) return "error: " + answer.message["error"].dump();
    if (answer.message["result"]["isError"] != false) return "tool error: " + answer.message.dump();
    return "ok";
  }

  TempDir home_;
  std::string database_url_;
  FakeTracker tracker_{any_bearer()};
  FakeHub hub_;
  ReservedPort reserved_port_;
  int port_ = 0;
  ProcessOptions options_;
  std::optional<RunningProcess> service_;
};

}  // namespace velmora::testing
