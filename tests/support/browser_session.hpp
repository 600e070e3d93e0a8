#pragma once
// A browser that is signed in to the MCP service, made directly: the user in
// the store and the session cookie sealed with the service's session key,
// as a finished Hub sign-in leaves them. The e2e tests use it until they
// sign in through the fake Hub.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_mcp/db/pool.hpp"

namespace velmora::testing {

// The value of the `vel_mcp_session` cookie of a browser signed in as
// `user_id`; `session_key` is the text of VELMORA_MCP_SESSION_KEY. The
// session expires at `expires_at` (unix seconds) when given, else a whole
// session lifetime from now.
std::string signed_in_cookie(std::string_view session_key, std::int64_t user_id,
                             std::optional<std::int64_t> expires_at = std::nullopt);

// An active administrator in the store (created or updated); returns its id.
std::int64_t seed_admin(const velmora_mcp::db::Pool& pool, std::string_view hub_user_id,
                        const std::optional<std::string>& email,
                        const std::optional<std::string>& display_name);

}  // namespace velmora::testing
