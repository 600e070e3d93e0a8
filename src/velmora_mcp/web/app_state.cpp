#include "velmora_mcp/web/app_state.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace velmora_mcp::web {
namespace {

// Inclusive, in whole seconds: a token that expires in exactly the margin is
// refreshed. A row without an expiry never is.
bool refresh_due(const db::HubToken& row, std::int64_t now) {
  return row.expires_at && now + kHubRefreshMargin >= *row.expires_at;
}

std::string stored_access_token(const crypto::Crypto& cipher, const db::HubToken& row) {
  std::string token = cipher.decrypt(row.access_token_enc);
  if (!velmora::text::is_valid_utf8(token))
    throw velmora::Error("stored Hub access token is not valid UTF-8");
  return token;
}

// A Hub grant that cannot be refreshed any more ends here: the Hub token row
// goes and the user's tokens at this service are revoked, so the client's
// next request gets 401 with the challenge and its user signs in again
// (through Hub, which gives a new grant). Otherwise every tool call would
// fail for ever, with a service token that still looks valid.
[[noreturn]] void end_grant(const AppState& state, std::int64_t user_id, const db::HubToken& row,
                            const std::exception& why) {
  velmora::log::warn("velmora_mcp::web::oauth_hub", "Hub grant ended; the user must sign in again",
                     {{"user_id", user_id}, {"error", velmora::message_of(why)}});
  db::end_hub_grant(state.db, user_id, row.access_token_enc);
  throw velmora::Error(std::string(kSignInAgain));
}

// The access token after a refresh, taken in the user's refresh turn. The row
// is read again inside the turn: a call that waited for another call's
// refresh finds the new token and uses it; after a failed refresh it finds
// the old row still due and tries once itself.
std::string refreshed_access_token(const AppState& state, std::int64_t user_id) {
  auto turn = state.refresh_gate->enter(user_id);
  auto row = db::get_hub_token(state.db, user_id);
  // Another call ended the grant while this one waited.
  if (!row) throw velmora::Error(std::string(kSignInAgain));
  const std::int64_t now = state.now();
  if (!refresh_due(*row, now)) return stored_access_token(state.crypto, *row);
  // Without a refresh token the stored one serves until it expires.
  if (!row->refresh_token_enc && now < *row->expires_at) return stored_access_token(state.crypto, *row);
  try {
    return state.hub.refresh_hub_token(state.db, state.crypto, user_id).access_token;
  } catch (const oauth_hub::HubGrantEnded& e) {
    end_grant(state, user_id, *row, e);
  }
}

}  // namespace

struct HubRefreshGate::Slots {
  std::mutex mutex;
  std::condition_variable freed;
  std::unordered_set<std::int64_t> busy;  // users whose turn is held
  bool closed = false;
};

HubRefreshGate::HubRefreshGate() : slots_(std::make_unique<Slots>()) {}
HubRefreshGate::~HubRefreshGate() = default;

HubRefreshGate::Turn HubRefreshGate::enter(std::int64_t user_id) {
  std::unique_lock lock(slots_->mutex);
  slots_->freed.wait(lock, [&] { return slots_->closed || slots_->busy.count(user_id) == 0; });
  if (slots_->closed) throw velmora::Error("server is shutting down");
  slots_->busy.insert(user_id);
  return Turn(this, user_id);
}

bool HubRefreshGate::close_and_wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(slots_->mutex);
  slots_->closed = true;
  slots_->freed.notify_all();
  return slots_->freed.wait_until(lock, deadline, [&] { return slots_->busy.empty(); });
}

void HubRefreshGate::leave(std::int64_t user_id) {
  {
    std::lock_guard lock(slots_->mutex);
    slots_->busy.erase(user_id);
  }
  slots_->freed.notify_all();
}

HubRefreshGate::Turn::Turn(Turn&& other) noexcept : gate_(other.gate_), user_id_(other.user_id_) {
  other.gate_ = nullptr;
}

HubRefreshGate::Turn::~Turn() {
  if (gate_ != nullptr) gate_->leave(user_id_);
}

struct TrackerConnections::Origin {
  std::mutex mutex;
  std::string base_url;                                 // as the settings gave it
  std::optional<velmora_client::client::Client> first;  // holds the connections, acts for nobody
};

TrackerConnections::TrackerConnections() : origin_(std::make_unique<Origin>()) {}
TrackerConnections::~TrackerConnections() = default;

velmora_client::client::Client TrackerConnections::client(const std::string& base_url,
                                                          std::string access_token) {
  std::lock_guard lock(origin_->mutex);
  if (!origin_->first || origin_->base_url != base_url) {
    origin_->first.emplace(base_url, "");
    origin_->base_url = base_url;
  }
  return origin_->first->with_token(std::move(access_token));
}

AppState AppState::load(config::HttpConfig config) {
  auto cipher = crypto::Crypto::from_env();
  auto signer = session::SessionSigner::from_env();
  // One public base URL for everything: the Hub callback goes where the
  // metadata and the challenge point, whether it came from the option or
  // the environment.
  auto hub_client = oauth_hub::HubClient(oauth_hub::HubOAuthConfig::from_env(config.public_base_url));
  auto pool = db::open(config.database_url);
  return AppState{std::move(pool), std::move(cipher), std::move(signer), std::move(hub_client),
                  std::move(config)};
}

AppState AppState::load(config::HttpOverrides overrides) {
  return load(config::HttpConfig::load(std::move(overrides)));
}

std::shared_ptr<velmora_client::client::Client> AppState::client_for_user(std::int64_t user_id) const {
  auto row = db::get_hub_token(db, user_id);
  if (!row) throw velmora::Error("no Hub token stored for user");
  std::string access_token =
      refresh_due(*row, now()) ? refreshed_access_token(*this, user_id) : stored_access_token(crypto, *row);
  return std::make_shared<velmora_client::client::Client>(
      tracker_connections->client(config.youtrack_base_url, std::move(access_token)));
}

}  // namespace velmora_mcp::web
