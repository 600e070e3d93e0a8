#pragma once
// STAND-IN until the bearer check lands from its own branch; the merge
// replaces this file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora_mcp/config.hpp"

namespace velmora_mcp::web {
struct AppState;
}

namespace velmora_mcp::web::auth_mw {

struct Principal {
  std::string client_id;
  std::optional<std::string> scope;
  std::int64_t user_id = 0;
};

struct Unauthorized {
  std::string reason;
};

struct StoreFailure {
  std::string message;
};

using AuthOutcome = std::variant<Principal, Unauthorized, StoreFailure>;

// Logs the refusal (DEBUG) or the store failure (ERROR) itself.
AuthOutcome authenticate(const AppState& state, std::optional<std::string_view> authorization);

// The WWW-Authenticate value of a 401 answer.
std::string www_authenticate_challenge(const config::HttpConfig& config);

}  // namespace velmora_mcp::web::auth_mw
