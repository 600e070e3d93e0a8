#pragma once
// A row of the route table and the seams the router is built from: what a
// handler module declares (its rows) without knowing the router that holds
// them, so that the router includes the modules and never the other way.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::server {
class VelmoraMcpServer;
}

namespace velmora_mcp::web {

namespace auth_mw {
struct Principal;
}

// A handler runs on the anonymous threads (it may query the store), or on the
// sign-in threads when it calls Hub, unless its row says it is cheap enough
// for the I/O thread.
using Handler = std::function<HttpResponse(const HttpRequest& request)>;

// What a row's `signed_in` makes of a request from one reading of it: the
// answer, when the request is a signed-in user's work, else the handler
// that answers it as anonymous work with what that reading found, so that
// its body is read once.
struct Recognised {
  std::optional<HttpResponse> answer;
  Handler anonymous;
};

struct Route {
  http::verb method;
  std::string path;
  Handler handler;
  bool on_io_thread = false;
  // The largest body the route reads; 0 for the router's.
  std::size_t body_limit = 0;
  // It waits on Hub: it runs on the sign-in threads, apart from the bearer
  // check and session set-up.
  bool calls_hub = false;
  // Tells a signed-in user's work by the credential it carries (a cheap
  // read of the store) and answers it. It runs once the body has been read,
  // where the bearer check runs: such work never waits behind anonymous
  // work. Any other request is answered as anonymous work by the
  // `anonymous` handler it gives (by `handler` when it gives none). Unset:
  // anonymous work.
  std::function<Recognised(const HttpRequest& request)> signed_in = nullptr;
};

// The bearer check of /mcp: the caller, or the answer that refuses it.
struct GateOutcome {
  std::shared_ptr<const auth_mw::Principal> principal;
  std::optional<HttpResponse> refusal;
};
using BearerGate = std::function<GateOutcome(const http::fields& headers)>;

// A new MCP server value for every new MCP session.
using ServerFactory = std::function<std::shared_ptr<const server::VelmoraMcpServer>()>;

}  // namespace velmora_mcp::web
