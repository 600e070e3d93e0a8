#pragma once
// Fixture of the tests of `vel mcp serve` against a crowd: bytes sent as no
// HTTP client would send them (heads announcing bodies that never come,
// bodies stalled before their last byte, pipelined requests), a user signed
// in beside the crowd, and the Hub side of sign-in.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "e2e/mcp_serve_fixture.hpp"
#include "support/fake_hub.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace velmora::testing {

inline constexpr std::string_view kFrontDoorHubToken = "hub-token-of-ann";
// What a signed-in user, or a client that makes progress, may wait for
// while a crowd holds its bound. A crowd that held them would hold them for
// its timeouts (30 s for a body), or until Hub or the tracker let it go; an
// answer on a busy machine of two cores may take more than two seconds.
inline constexpr auto kAnswerBound = scaled(std::chrono::seconds(5));
// What a signed-in request waits for beside anonymous work, which never
// holds it but shares the machine with it: well within a second.
inline constexpr auto kQuickBound = scaled(std::chrono::seconds(1));

// The answer to `request`, or status 0 with the failure in the body when
// none came (the connection was refused or reset).
inline ClientResponse answer_to(const ClientRequest& request) {
  try {
    return http_send(request);
  } catch (const std::exception& e) {
    ClientResponse none;
    none.body = e.what();
    return none;
  }
}

// A size of the process from /proc/<pid>/status (`field` such as "VmRSS",
// its resident memory, or "VmData", its data segment), in bytes.
inline std::size_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string label = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(label)) return std::stoull(line.substr(label.size())) * 1024;  // kB
  }
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}
inline std::size_t resident_bytes(pid_t pid) {
  return status_bytes(pid, "VmRSS");
}

struct McpFrontDoor : McpServeFixture {
  McpFrontDoor() : McpServeFixture(std::string(kFrontDoorHubToken)) {
    serve_timeout = std::chrono::seconds(120);
    request_timeout = std::chrono::seconds(60);
  }

  void SetUp() override {
    tracker.route("GET", "/api/users/me", [](const HttpRequest&) {
      return HttpResponse::json(200, Json{{"login", "ann"}, {"name", "Ann"}});
    });
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  // A POST head announcing `length` bytes of body, none of which follows.
  std::string announced(std::string_view path, std::size_t length) const {
    return "POST " + std::string(path) + " HTTP/1.1\r\n" + host() +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }

  // The head of a POST to /mcp as a client signed in with `bearer` sends it;
  // `framing` is its Content-Length or Transfer-Encoding line.
  std::string mcp_head(const std::string& bearer, const std::optional<std::string>& session,
                       const std::string& framing) const {
    std::string head = "POST /mcp HTTP/1.1\r\n" + host() +
                       "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                       "Authorization: Bearer " +
                       bearer + "\r\n";
    if (session) head += "Mcp-Session-Id: " + *session + "\r\n";
    return head + framing + "\r\n\r\n";
  }

  // A `ping` whose body is about `bytes` long: the session answers it
  // without the tracker.
  static Json padded_ping(int id, std::size_t bytes) {
    return Json{
        {"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}, {"params", {{"pad", std::string(bytes, 'p')}}}};
  }

  // A refresh token of the seeded client for that user, as /token issued it.
  std::string refresh_token_of(std::int64_t user_id) {
    const std::string token = "refresh-of-" + std::to_string(user_id);
    auto pool = velmora_mcp::db::open("sqlite://" + database.string());
    velmora_mcp::db::insert_refresh_token(pool, velmora::hash::sha256_hex(token), "seeded-client", user_id,
                                          velmora_mcp::db::now_unix() + 3600, std::nullopt);
    return token;
  }

  ClientRequest refresh_request(const std::string& refresh_token) const {
    return {"POST",
            origin() + "/token",
            {"Content-Type: application/x-www-form-urlencoded"},
            "grant_type=refresh_token&client_id=seeded-client&refresh_token=" + refresh_token};
  }
};

// The tracker's answers about the current user held while `gate` is
// closed, which counts the requests that reached it: calls a test holds at
// the tracker. The gate is shared with the tracker's handler, which may
// still run once the test is over.
struct McpFrontDoorGatedUser : McpFrontDoor {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  void SetUp() override {
    McpFrontDoor::SetUp();
    tracker.route("GET", "/api/users/me", [gate = gate](const HttpRequest&) {
      gate->pass();
      return HttpResponse::json(200, nlohmann::ordered_json{{"login", "someone"}, {"name", "Someone"}});
    });
  }
};

// The Hub side of sign-in: the fake Hub in front, a signed-in user beside.
struct McpFrontDoorSignIn : McpFrontDoor {
  FakeHub hub{"velmora-mcp", std::nullopt};
  std::string session_key;

  ProcessOptions hub_options() {
    auto options = serve_options();
    options.env["VELMORA_MCP_HUB_ISSUER"] = hub.issuer();
    session_key = options.env["VELMORA_MCP_SESSION_KEY"];
    return options;
  }

  struct Flow {
    std::string cookie;   // "vel_mcp_session=..."
    std::string state;    // as it stands in Hub's URL
    std::string hub_url;  // where the browser is sent to sign in at Hub
  };
  // A sign-in started at /login/start, as a browser without a session does;
  // `client`, when given, keeps its connection from one start to the next.
  Flow start_sign_in(HttpClient* client = nullptr) const {
    const ClientRequest request{"GET", origin() + "/login/start"};
    return flow_of(client != nullptr ? client->send(request) : http_send(request));
  }
  // The sign-in an answer sends the browser to.
  static Flow flow_of(const ClientResponse& to_hub) {
    EXPECT_EQ(to_hub.status, 302) << to_hub.body;
    const std::string cookie = to_hub.header("Set-Cookie").value_or("");
    const std::string location = to_hub.header("Location").value_or("");
    const auto at = location.find("state=");
    EXPECT_NE(at, std::string::npos) << location;
    const auto end = location.find('&', at);
    return {cookie.substr(0, cookie.find(';')),
            location.substr(at + 6, end == std::string::npos ? end : end - at - 6), location};
  }
  // The Hub callback URL that Hub's page sends the browser back to, with a
  // code Hub takes (the person signs in at Hub as `hub_user_id`).
  std::string through_hub(const Flow& flow, const std::string& hub_user_id) {
    hub.sign_in_as(hub_user_id);
    auto back = http_send({"GET", flow.hub_url});
    EXPECT_EQ(back.status, 302) << back.body;
    return back.header("Location").value_or("");
  }
  // Ann may sign in (allowlisted) and is known to Hub.
  void admit_ann() {
    velmora_mcp::db::add_allowlist_entry(velmora_mcp::db::open("sqlite://" + database.string()), "ann",
                                         std::nullopt);
    hub.add_user("hub-ann", FakeHub::hub_user("hub-ann", "ann", "Ann", "ann@example.com"));
  }
  std::string callback_request(const Flow& flow, const std::string& code) const {
    return "GET /oauth/hub/callback?code=" + code + "&state=" + flow.state + " HTTP/1.1\r\n" + host() +
           "Cookie: " + flow.cookie + "\r\n\r\n";
  }
};

}  // namespace velmora::testing
