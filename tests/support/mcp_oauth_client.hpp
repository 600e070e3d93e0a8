#pragma once
// An MCP client of `vel mcp serve` that takes the road real clients take,
// one plain HTTP request at a time, so a test can stop, repeat or race any
// step: registration, its user's browser through /authorize, Hub (the fake
// Hub), the Hub callback and the consent form, the code exchange, refreshes,
// and tool calls with the bearer token. The browser keeps its session
// cookie between sign-ins, as a real one does.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace velmora::testing {

class McpOAuthClient {
 public:
  // `origin`: the service's "http://127.0.0.1:<port>".
  explicit McpOAuthClient(std::string origin, std::string redirect_uri = "http://127.0.0.1:33418/callback");

  // POST /register (a public client); the client id, or "" after a test failure.
  // Registering again makes the new client the one the next steps act as,
  // with the same browser: one person consenting to several clients.
  std::string register_client();
  const std::string& client_id() const { return client_id_; }

  // One step of the browser: the URL asked for and the answer.
  struct Step {
    std::string url;
    ClientResponse response;
  };
  // The browser's road from GET /authorize to the consent POST's redirect to
  // the client, following redirects (and the consent form) and keeping the
  // cookie; it stops at the first answer that is neither. `steps` holds
  // every request of the road.
  struct Road {
    std::vector<Step> steps;
    std::optional<std::string> code;  // from the final redirect to the client
    // The Hub callback URL the browser was sent to, when it got there.
    std::optional<std::string> callback_url;
  };
  Road authorize();

  // GET of a URL with the browser's cookie (no redirect followed).
  ClientResponse browse(const std::string& url);

  // POST /token.
  ClientResponse exchange(const std::string& code);
  // As the client registered last, or as `client_id`.
  ClientResponse refresh(const std::string& refresh_token,
                         const std::optional<std::string>& client_id = std::nullopt);

  // The tokens of a successful token answer (empty texts otherwise).
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
  };
  static Tokens tokens_of(const ClientResponse& token_answer);

  // Everything up to tokens: register when not yet, authorize, exchange.
  // Test failures are recorded on the way; empty tokens then.
  Tokens sign_in();

  // An MCP session with `bearer`: initialize and the initialized
  // notification, then one tool call. `status` is the first answer that was
  // not a success (401 when the bearer is refused), else 200 with the tool
  // call's JSON-RPC answer in `message`.
  struct McpAnswer {
    long status = 0;
    nlohmann::ordered_json message;
    std::optional<std::string> challenge;  // WWW-Authenticate of a refusal
  };
  McpAnswer call_tool(const std::string& bearer, const std::string& name,
                      const nlohmann::ordered_json& arguments) const;

 private:
  ClientResponse send_with_cookie(ClientRequest request);

  std::string origin_;
  std::string redirect_uri_;
  std::string verifier_;
  std::string client_id_;
  std::optional<std::string> cookie_;  // "vel_mcp_session=..."
};

}  // namespace velmora::testing
