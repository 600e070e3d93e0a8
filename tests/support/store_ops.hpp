#pragma once
// Operations on the state store that only the tests and the benchmark's
// seeder use: stores seeded row by row, and reads and writes that check what
// the service's own operations (velmora_mcp/db/queries.hpp) left behind. They
// run inside the store like its own operations (one pooled connection, fixed
// SQL, the same logging and failure contexts), so they are kept beside the
// tests rather than in the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_mcp/db/pool.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/db/records.hpp"

namespace velmora_mcp::db {

// OAuth clients

// Inserts an unused client. Fails on an existing client_id.
void insert_oauth_client(const Pool& pool, std::string_view client_id,
                         const std::optional<std::string>& client_secret_hash, std::string_view redirect_uris,
                         const std::optional<std::string>& client_name,
                         const std::optional<std::string>& metadata);

// Authorization codes

// One conditional update: true exactly when this call turned a live code into
// a used one. Of concurrent calls for one code, only one gets true.
bool consume_authorization_code(const Pool& pool, std::string_view code_hash, std::int64_t now);

// Access tokens

void insert_access_token(const Pool& pool, std::string_view token_hash, std::string_view client_id,
                         std::int64_t user_id, const std::optional<std::string>& scope,
                         std::int64_t expires_at);
// Only a live row.
std::optional<AccessToken> get_valid_access_token(const Pool& pool, std::string_view token_hash,
                                                  std::int64_t now);

// Refresh tokens

void insert_refresh_token(const Pool& pool, std::string_view token_hash, std::string_view client_id,
                          std::int64_t user_id, std::int64_t expires_at,
                          const std::optional<std::string>& rotated_from);
// Only a live row.
std::optional<RefreshToken> get_valid_refresh_token(const Pool& pool, std::string_view token_hash,
                                                    std::int64_t now);
// Revokes the token if it is not revoked yet; true when this call revoked it.
bool revoke_refresh_token(const Pool& pool, std::string_view token_hash);

// Issues a new pair (the code exchange) in one transaction: the refresh token
// starts a family, and the access token belongs to it. Tokens stored with
// `insert_access_token` belong to no family.
void insert_token_pair(const Pool& pool, std::string_view client_id, std::int64_t user_id,
                       const TokenPair& pair);

// The refresh-token step without a successor: `rotate_refresh_token` of
// queries.hpp, but a token that rotates gets no successor, and a retry is
// never answered `reissued`.
RefreshRotation rotate_refresh_token(const Pool& pool, std::string_view token_hash,
                                     std::string_view client_id, std::int64_t now);

}  // namespace velmora_mcp::db
