#pragma once
// Fixture of the end-to-end tests that run `vel mcp serve` as an operator
// does: a temporary home, the state store and keys, the fake tracker behind
// the service (accepting the Hub token given), and the requests an MCP
// client sends to /mcp with a bearer token.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/fake_tracker.hpp"
#include "support/http_client.hpp"
#include "support/process_runner.hpp"
#include "support/sanitized_build.hpp"
#include "support/spawn_env.hpp"
#include "support/store_seed.hpp"
#include "support/tcp_states.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/open.hpp"

namespace velmora::testing {

// A time bound of a plain build; a sanitizer's build runs several times
// slower, and its bounds with it.
template <class Duration>
constexpr Duration scaled(Duration bound) {
  return kSanitizedBuild ? bound * 5 : bound;
}

// The result of `f`, with the time it took in `took`.
template <class F>
auto timed(std::chrono::steady_clock::duration& took, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  auto result = f();
  took = std::chrono::steady_clock::now() - start;
  return result;
}

// Listens on 127.0.0.1:`port`, as another program holding the service's
// address (its bind there then fails): the socket, or -1 when the port
// could not be taken. It may take a port the test keeps (ReservedPort).
inline int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int one = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Raises this process's open-file limit to its hard limit; false when that
// is below `needed`.
inline bool raise_own_open_files(rlim_t needed) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < needed) return false;
  rlimit raised{own.rlim_max, own.rlim_max};
  return ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

class McpServeFixture : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;
  using Clock = std::chrono::steady_clock;

  explicit McpServeFixture(std::string hub_token)
      : tracker{FakeTracker::Options{"", std::move(hub_token), true}} {}

  TempDir home;
  FakeTracker tracker;
  ReservedPort reserved_port;
  int port = reserved_port.number();
  std::string master_key = velmora_mcp::crypto::generate_key();
  std::filesystem::path database = home / "state" / "velmora-mcp.db";
  // How long a started service may run, and how long a request may wait.
  std::chrono::seconds serve_timeout{30};
  std::chrono::milliseconds request_timeout{30'000};

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // A signed-in user whose tool calls reach the tracker with `hub_token`.
  SeededUser seed_user(const std::string& name, const std::string& hub_token) {
    auto pool = velmora_mcp::db::open("sqlite://" + database.string());
    velmora_mcp::crypto::Crypto cipher(velmora_mcp::crypto::decode_master_key(master_key));
    return velmora::testing::seed_user(pool, cipher, {"hub-" + name, name + "@example.com", hub_token});
  }
  // The same; the bearer token the user's MCP client sends.
  std::string seed(const std::string& name, const std::string& hub_token) {
    return seed_user(name, hub_token).bearer;
  }

  // The service, once it logs that it serves.
  std::unique_ptr<RunningProcess> start(const ProcessOptions& options) const {
    auto vel = std::make_unique<RunningProcess>(options);
    EXPECT_TRUE(vel->wait_for_stderr("serving velmora-mcp over HTTP", std::chrono::seconds(20)))
        << vel->err();
    return vel;
  }

  ProcessOptions serve_options() const {
    ProcessOptions p;
    p.argv = {velmora::testing::vel_binary(), "mcp", "serve", "--bind-addr",
              "127.0.0.1:" + std::to_string(port)};
    p.env = base_env(home);
    p.env["YOUTRACK_BASE_URL"] = tracker.base_url();
    p.env["VELMORA_MCP_PUBLIC_BASE_URL"] = origin();
    p.env["VELMORA_MCP_DATABASE_URL"] = "sqlite://" + database.string();
    p.env["VELMORA_MCP_MASTER_KEY"] = master_key;
    p.env["VELMORA_MCP_SESSION_KEY"] = velmora_mcp::crypto::generate_key();
    p.env["VELMORA_MCP_HUB_ISSUER"] = "http://127.0.0.1:9/hub";
    p.env["VELMORA_MCP_HUB_CLIENT_ID"] = "velmora-mcp";
    p.timeout = serve_timeout;
    return p;
  }

  // One JSON-RPC message to /mcp, as a client signed in with `bearer` sends it.
  ClientRequest post(const std::string& bearer, const Json& message,
                     const std::optional<std::string>& session = std::nullopt) const {
    ClientRequest r{"POST", origin() + "/mcp"};
    r.headers = {"Content-Type: application/json", "Accept: application/json, text/event-stream",
                 "Authorization: Bearer " + bearer};
    if (session) r.headers.push_back("Mcp-Session-Id: " + *session);
    r.body = message.dump();
    r.timeout = request_timeout;
    return r;
  }

  // Opens an MCP session and returns its id; `took`, when given, receives the
  // time the `initialize` request took.
  std::string initialize(const std::string& bearer, Clock::duration* took = nullptr) const {
    const auto start = Clock::now();
    auto init = http_send(post(bearer, Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
        "protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})")));
    if (took != nullptr) *took = Clock::now() - start;
    EXPECT_EQ(init.status, 200) << init.body;
    auto session = init.header("Mcp-Session-Id").value_or("");
    auto done =
        http_send(post(bearer, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session));
    EXPECT_EQ(done.status, 202);
    return session;
  }

  static Json tool_call(int id, std::string_view name, Json arguments = Json::object()) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
  }

  // The messages of an event-stream answer, as JSON.
  static std::vector<Json> messages_of(const ClientResponse& response) {
    std::vector<Json> out;
    for (const auto& event : parse_sse(response.body)) {
      for (const auto& [k, v] : event) {
        if (k == "data" && !v.empty()) out.push_back(Json::parse(v));
      }
    }
    return out;
  }
};

}  // namespace velmora::testing
