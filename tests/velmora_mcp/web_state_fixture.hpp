#pragma once
// The HTTP service's shared state for tests: a state database in a temporary
// directory, the fake Hub, a stand-in tracker that answers every GET and
// records the bearer it received, and a clock the test sets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support/fake_hub.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/app_state.hpp"

namespace velmora::testing {

// A valid 32-byte key in the form VELMORA_MCP_MASTER_KEY and
// VELMORA_MCP_SESSION_KEY take.
inline constexpr const char* kTestKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct WebState {
  TempDir dir;
  FakeHub hub;
  HttpServer tracker{"/youtrack"};
  std::atomic<std::int64_t> now{1000};
  std::shared_ptr<velmora_mcp::web::AppState> state;
  std::int64_t user = 0;  // "u1", active, known to the fake Hub

  WebState() {
    namespace web = velmora_mcp::web;
    tracker.route("GET", "/api/users/me",
                  [](const HttpRequest&) { return HttpResponse::json(200, {{"login", "ann"}}); });
    web::oauth_hub::HubOAuthConfig hub_config{hub.issuer(),          "vel-mcp",    "hub-secret",
                                              "https://mcp.example", std::nullopt, {"offline_access"}};
    state = std::make_shared<web::AppState>(web::AppState{
        velmora_mcp::db::open(database_url()),
        velmora_mcp::crypto::Crypto(velmora_mcp::crypto::decode_master_key(kTestKey)),
        web::session::SessionSigner(web::session::decode_session_key(kTestKey)),
        web::oauth_hub::HubClient(std::move(hub_config)),
        velmora_mcp::config::HttpConfig{"127.0.0.1:0", database_url(), tracker.base_url() + "/",
                                        "https://mcp.example/base"},
    });
    state->now = [this] { return now.load(); };
    user = velmora_mcp::db::upsert_user(state->db, "u1", "ann@example.com", "Ann", false).id;
    hub.add_user("u1", {{"id", "u1"}, {"login", "ann"}});
  }

  std::string database_path() const { return (dir / "state.db").string(); }
  std::string database_url() const { return "sqlite://" + database_path(); }

  // The bearer token the client sends to the tracker.
  std::string bearer_of(const velmora_client::client::Client& client) {
    tracker.clear_requests();
    client.get_with_retry(client.base_url() + "/api/users/me", "application/json");
    auto sent = tracker.requests("GET", "/api/users/me");
    if (sent.size() != 1 || !sent[0].header("Authorization")) return "<none>";
    return *sent[0].header("Authorization");
  }
};

}  // namespace velmora::testing
