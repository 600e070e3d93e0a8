#pragma once
// The one shared state of the HTTP service: the state store's pool, the
// token cipher, the browser-session signer, the Hub client and the HTTP
// settings. It is built once at start-up and then shared, through one
// `std::shared_ptr<const AppState>`, by every handler, the bearer check and
// every MCP session.
//
// It also turns an authenticated user into a tracker client for one tool
// call (`client_for_user`), refreshing the user's Hub token when it is about
// to expire.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmora_mcp/config.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/pool.hpp"
#include "velmora_mcp/web/hub_client.hpp"
#include "velmora_mcp/web/session.hpp"

namespace velmora_client::client {
class Client;
}

namespace velmora_mcp::web {

// A Hub token that expires within this many seconds (or has expired) is
// refreshed before use.
inline constexpr std::int64_t kHubRefreshMargin = 30;

// The failure of a tool call whose user's Hub grant has ended (Hub refused
// the refresh, or the token expired with nothing to refresh it with).
inline constexpr std::string_view kSignInAgain =
    "the Hub sign-in of this user has expired or was revoked: sign in again";

// One Hub refresh at a time per user. Hub may rotate refresh tokens: two
// refreshes that start from the same stored refresh token can leave the
// user with a revoked one and lose the grant. A call that finds the token
// due takes its user's turn; calls of other users never wait for it.
class HubRefreshGate {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class HubRefreshGate;
    Turn(HubRefreshGate* gate, std::int64_t user_id) : gate_(gate), user_id_(user_id) {}
    HubRefreshGate* gate_;
    std::int64_t user_id_;
  };

  HubRefreshGate();
  ~HubRefreshGate();
  HubRefreshGate(const HubRefreshGate&) = delete;
  HubRefreshGate& operator=(const HubRefreshGate&) = delete;

  // Waits until no other call holds this user's turn, then holds it until
  // the Turn ends. Once the gate is closed it throws "server is shutting
  // down" instead.
  Turn enter(std::int64_t user_id);

  // At shutdown: no refresh starts any more, and this waits until those in
  // progress have ended (their answers stored), or until `deadline`. Returns
  // whether they all ended.
  bool close_and_wait(std::chrono::steady_clock::time_point deadline);

 private:
  void leave(std::int64_t user_id);
  struct Slots;
  std::unique_ptr<Slots> slots_;
};

// The tracker connections that the per-user clients share: a client is new
// for every call, its connections are not (see `Client::with_token`). Made
// at the first call, for the tracker of that call.
class TrackerConnections {
 public:
  TrackerConnections();
  ~TrackerConnections();
  TrackerConnections(const TrackerConnections&) = delete;
  TrackerConnections& operator=(const TrackerConnections&) = delete;

  velmora_client::client::Client client(const std::string& base_url, std::string access_token);

 private:
  struct Origin;
  std::unique_ptr<Origin> origin_;
};

struct AppState {
  db::Pool db;
  crypto::Crypto crypto;
  session::SessionSigner session_signer;
  oauth_hub::HubClient hub;
  config::HttpConfig config;

  // The service's clock in unix seconds: token lifetimes and the refresh
  // margin are measured against it. Tests replace it.
  std::function<std::int64_t()> now = &db::now_unix;

  // The one part of the state that changes after start-up: the refresh turns
  // of the users being refreshed right now. Shared, so copies of the state
  // serialise refreshes together.
  std::shared_ptr<HubRefreshGate> refresh_gate = std::make_shared<HubRefreshGate>();
  std::shared_ptr<TrackerConnections> tracker_connections = std::make_shared<TrackerConnections>();

  // Builds the state in this order, the first failure ending it unchanged:
  // the cipher (VELMORA_MCP_MASTER_KEY), the session signer
  // (VELMORA_MCP_SESSION_KEY), the Hub client (its VELMORA_MCP_HUB_* and
  // VELMORA_MCP_PUBLIC_BASE_URL variables), then the state store at the
  // settings' database URL. Only that last step touches the disk.
  static AppState load(config::HttpConfig config);
  // The HTTP settings from the overrides (HttpConfig::load), then the above.
  static AppState load(config::HttpOverrides overrides);

  // A new tracker client at the settings' tracker base URL that acts with the
  // user's Hub access token, over the state's shared tracker connections. Reads the user's Hub token row ("no
  // Hub token stored for user" when there is none); when its expiry is set and lies within kHubRefreshMargin
  // seconds (inclusive) it refreshes it at Hub and uses the new access token, else it decrypts the stored one
  // ("stored Hub access token is not valid UTF-8"). A due token without a refresh token serves until it
  // expires. When the grant has ended (Hub refuses the refresh with `invalid_grant`, or the token expired
  // without a refresh token) the user's Hub token is deleted and the user's tokens here are revoked, and the
  // call fails with kSignInAgain. Store, cipher and other refresh failures pass through unchanged.
  std::shared_ptr<velmora_client::client::Client> client_for_user(std::int64_t user_id) const;
};

}  // namespace velmora_mcp::web
