// `vel mcp serve` behind the deployment guide's nginx block, taken from the
// guide itself: only its listening ports and its upstream are moved to the
// test's, and it speaks plain HTTP (the certificate lines go). The service
// cannot tell a crowd from people by their addresses, which behind the proxy
// it does not see; nginx can: a crowd from one address that keeps the
// sign-in queue full without the limits is turned away by nginx, while a
// person at another address signs in and a signed-in user at the crowd's
// own address calls tools.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/doc_blocks.hpp"
#include "e2e/mcp_front_door_fixture.hpp"
#include "support/http_client.hpp"
#include "support/peer_skip.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";

// `text` with `from` replaced by `to`, once; fails the test when `from` is
// not in it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the guide's nginx block has no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct McpFrontDoorProxy : McpFrontDoorSignIn {
  TempDir nginx_dir;
  ReservedPort reserved_proxy_port;
  ReservedPort reserved_redirect_port;
  int proxy_port = reserved_proxy_port.number();
  int redirect_port = reserved_redirect_port.number();
  std::unique_ptr<RunningProcess> nginx;

  std::string proxy_origin() const { return "http://127.0.0.1:" + std::to_string(proxy_port); }

  // nginx in the foreground, in one process, around the guide's block.
  void start_nginx() {
    std::string block = marked_block(project_doc("docs/deployment.md"), "deployment-nginx");
    std::string site;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
      // Its own certificate and logs are the deployment guide test's.
      if (line.find("ssl_certificate") == std::string::npos && line.find("access_log") == std::string::npos &&
          line.find("error_log") == std::string::npos) {
        site += line + "\n";
      }
    }
    site = replaced(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(proxy_port) + ";");
    site = replaced(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(redirect_port) + ";");
    for (auto at = site.find("http://127.0.0.1:8080;"); at != std::string::npos;
         at = site.find("http://127.0.0.1:8080;", at)) {
      site.replace(at, std::string_view("http://127.0.0.1:8080").size(), origin());
    }
    const std::string dir = nginx_dir.path().string();
    // Its refusals of the crowd are not logged: thousands of lines.
    write_file(nginx_dir / "nginx.conf",
               "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\n" + "error_log " + dir +
                   "/error.log crit;\n" + "events { worker_connections 1024; }\nhttp {\n" +
                   "access_log off;\n" + "client_body_temp_path " + dir + "/body;\nproxy_temp_path " + dir +
                   "/proxy;\n" + "fastcgi_temp_path " + dir + "/fastcgi;\nuwsgi_temp_path " + dir +
                   "/uwsgi;\nscgi_temp_path " + dir + "/scgi;\n" + site + "}\n");
    ProcessOptions options;
    options.argv = {kNginx, "-e", dir + "/startup.log", "-p", dir + "/", "-c", dir + "/nginx.conf"};
    options.timeout = std::chrono::seconds(120);
    nginx = std::make_unique<RunningProcess>(options);
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      try {
        if (http_send({"GET", proxy_origin() + "/healthz"}).status == 200) return;
      } catch (const std::exception&) {
        // not listening yet
      }
      if (Clock::now() > deadline) {
        FAIL() << "nginx did not start: " << nginx->err() << read_file(nginx_dir / "startup.log");
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // A request through nginx from `source`.
  ClientRequest via_proxy(std::string path, const std::string& source = "127.0.0.1",
                          std::vector<std::string> headers = {}) const {
    ClientRequest request{"GET", proxy_origin() + path, std::move(headers)};
    request.source_address = source;
    return request;
  }
};

// 48 loops from 127.0.0.1 of a sign-in start and a callback with a bogus
// code (Hub answers in 100 ms) keep the 32 places of the sign-in queue full
// when nothing limits them. Behind the guide's nginx, the crowd is answered
// 429 by nginx once its burst is spent; a person at 127.0.0.2 signs in five
// times, each step answered by the service; and a signed-in user at the
// crowd's own address opens an MCP session and calls a tool (/mcp is not
// limited by address: many users may share one).
TEST_F(McpFrontDoorProxy, ACrowdFromOneAddressLeavesSignInToOthers) {
  if (!fs::exists(kNginx))
    SKIP_WITHOUT_PEER("nginx is missing: bash scripts/install-test-peers.sh installs it");
  ASSERT_NE(proxy_port, redirect_port);
  admit_ann();
  const std::string bea = seed("bea", std::string(kFrontDoorHubToken));
  hub.on_token_request([] { std::this_thread::sleep_for(100ms); });
  auto options = hub_options();
  options.env["VELMORA_MCP_PUBLIC_BASE_URL"] = proxy_origin();
  auto vel = start(options);
  ASSERT_NO_FATAL_FAILURE(start_nginx());

  // Port 80 sends everyone to https.
  auto plain = http_send({"GET", "http://127.0.0.1:" + std::to_string(redirect_port) + "/mcp"});
  EXPECT_EQ(plain.status, 301);
  EXPECT_EQ(plain.header("Location"), "https://127.0.0.1/mcp");

  struct Crowd {
    std::atomic<int> sent{0};
    std::atomic<int> limited{0};  // 429 from nginx
  } crowd;
  // A failed assertion ends the crowd too: each loop stops and is joined.
  std::vector<std::jthread> loops;
  const auto crowd_starts = Clock::now();
  const auto crowd_ends = crowd_starts + 30s;
  for (int i = 0; i < 48; ++i) {
    loops.emplace_back([&](std::stop_token stop) {
      HttpClient client;
      const auto count = [&](const ClientResponse& r) {
        ++crowd.sent;
        if (r.status == 429) ++crowd.limited;
      };
      for (int n = 0; n < 5000 && !stop.stop_requested() && Clock::now() < crowd_ends; ++n) {
        try {
          auto to_hub = client.send(via_proxy("/login/start"));
          count(to_hub);
          const std::string location = to_hub.header("Location").value_or("");
          const std::string cookie = to_hub.header("Set-Cookie").value_or("");
          const auto at = location.find("state=");
          if (to_hub.status != 302 || at == std::string::npos) continue;
          const auto end = location.find('&', at);
          const std::string state = location.substr(at + 6, end == std::string::npos ? end : end - at - 6);
          count(client.send(via_proxy("/oauth/hub/callback?code=bogus&state=" + state, "127.0.0.1",
                                      {"Cookie: " + cookie.substr(0, cookie.find(';'))})));
        } catch (const std::exception&) {
          // a connection nginx or the service closed: the loop goes on
        }
      }
    });
  }
  const auto busy = Clock::now() + 10s;
  while (crowd.sent < 500 && Clock::now() < busy) std::this_thread::sleep_for(10ms);

  HttpClient person;
  int signed_in = 0;
  for (int i = 0; i < 5; ++i) {
    auto to_hub = person.send(via_proxy("/login/start", "127.0.0.2"));
    ASSERT_EQ(to_hub.status, 302) << to_hub.body;
    const Flow flow = flow_of(to_hub);
    auto back = person.send(via_proxy(through_hub(flow, "hub-ann").substr(proxy_origin().size()), "127.0.0.2",
                                      {"Cookie: " + flow.cookie}));
    EXPECT_EQ(back.status, 302) << back.body;
    if (back.status == 302 && back.header("Location") == "/admin") ++signed_in;
  }
  EXPECT_EQ(signed_in, 5);

  auto init = post(bea, Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
      "protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"));
  init.url = proxy_origin() + "/mcp";
  init.source_address = "127.0.0.1";
  auto opened = http_send(init);
  EXPECT_EQ(opened.status, 200) << opened.body;
  auto call = post(bea, tool_call(2, "get_current_user"), opened.header("Mcp-Session-Id").value_or(""));
  call.url = init.url;
  call.source_address = "127.0.0.1";
  auto answered = http_send(call);
  auto answers = messages_of(answered);
  ASSERT_EQ(answers.size(), 1u) << answered.status << answered.body;
  EXPECT_EQ(answers[0]["result"]["isError"], false) << answered.body;

  loops.clear();
  // What passed nginx: the burst of 30, then one a second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - crowd_starts).count();
  EXPECT_GT(crowd.limited, 0) << "nginx never turned the crowd away, of " << crowd.sent << " requests";
  EXPECT_LE(crowd.sent - crowd.limited, 30 + seconds + 2) << "of " << crowd.sent << " in " << seconds << " s";
  vel->signal(SIGKILL);
  vel->wait(10s);
}

// Twelve sign-ins of one address whose callbacks wait for Hub: nginx lets 8
// of its requests on the sign-in routes be answered at once and answers the
// other 4 callbacks 429 at once, so that one address never holds more than a
// quarter of the 32 places where callbacks wait for Hub.
TEST_F(McpFrontDoorProxy, OneAddressHasAtMostEightSignInRequestsAnsweredAtOnce) {
  if (!fs::exists(kNginx))
    SKIP_WITHOUT_PEER("nginx is missing: bash scripts/install-test-peers.sh installs it");
  // Shared with Hub's handler, which may still run once the test is over.
  struct AtHub {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool released = false;
  };
  auto at_hub = std::make_shared<AtHub>();
  hub.on_token_request([at_hub] {
    std::unique_lock lock(at_hub->mutex);
    ++at_hub->count;
    at_hub->changed.notify_all();
    at_hub->changed.wait_for(lock, 20s, [&] { return at_hub->released; });
  });
  const auto release = [&] {
    std::lock_guard lock(at_hub->mutex);
    at_hub->released = true;
    at_hub->changed.notify_all();
  };
  auto options = hub_options();
  options.env["VELMORA_MCP_PUBLIC_BASE_URL"] = proxy_origin();
  auto vel = start(options);
  ASSERT_NO_FATAL_FAILURE(start_nginx());

  std::vector<Flow> flows;
  for (int i = 0; i < 12; ++i) {
    auto to_hub = http_send(via_proxy("/login/start", "127.0.0.3"));
    ASSERT_EQ(to_hub.status, 302) << to_hub.body;
    flows.push_back(flow_of(to_hub));
  }
  std::vector<long> statuses(flows.size(), 0);
  std::atomic<int> refused{0};
  std::vector<std::jthread> callbacks;
  for (std::size_t i = 0; i < flows.size(); ++i) {
    callbacks.emplace_back([&, i] {
      try {
        statuses[i] = http_send(via_proxy("/oauth/hub/callback?code=bogus&state=" + flows[i].state,
                                          "127.0.0.3", {"Cookie: " + flows[i].cookie}))
                          .status;
      } catch (const std::exception&) {
        statuses[i] = -1;
      }
      if (statuses[i] == 429) ++refused;
    });
  }
  {
    std::unique_lock lock(at_hub->mutex);
    EXPECT_TRUE(at_hub->changed.wait_for(lock, 10s, [&] { return at_hub->count >= 8; }));
  }
  const auto deadline = Clock::now() + 10s;
  while (refused < 4 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refused, 4) << "while Hub holds 8 callbacks";
  release();
  callbacks.clear();
  int refused_by_nginx = 0;
  for (long status : statuses) refused_by_nginx += status == 429;
  EXPECT_EQ(refused_by_nginx, 4);
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
}  // namespace velmora::testing
