// Each user's Hub tokens, encrypted (queries.hpp).

#include "velmora_mcp/db/queries.hpp"

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries_internal.hpp"
#include "velmora_mcp/db/statement.hpp"

namespace velmora_mcp::db {

using namespace detail;

// Hub tokens

void upsert_hub_token(const Pool& pool, std::int64_t user_id, const Bytes& access_token_enc,
                      const std::optional<Bytes>& refresh_token_enc, std::optional<std::int64_t> expires_at,
                      const std::optional<std::string>& scope) {
  // On a conflict on `user_id`, every token field is replaced, so a missing refresh token, expiry
  // or scope overwrites the stored value with NULL rather than keeping the old one.
  step("upserting hub token", [&] {
    execute(pool,
            "INSERT INTO hub_tokens (user_id, access_token_enc, refresh_token_enc, expires_at, "
            "scope, updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET "
            "access_token_enc = excluded.access_token_enc, "
            "refresh_token_enc = excluded.refresh_token_enc, expires_at = excluded.expires_at, "
            "scope = excluded.scope, updated_at = excluded.updated_at",
            user_id, access_token_enc, refresh_token_enc, expires_at, scope, now_unix());
  });
  // Only the user id and the expiry are logged, never the encrypted token bytes.
  velmora::log::Fields fields{{"user_id", user_id}};
  if (expires_at) fields.emplace_back("expires_at", *expires_at);
  velmora::log::info(kTarget, "db: stored encrypted hub token", std::move(fields));
}

bool store_refreshed_hub_token(const Pool& pool, std::int64_t user_id, const Bytes& previous_access_token_enc,
                               const Bytes& access_token_enc, const std::optional<Bytes>& refresh_token_enc,
                               std::optional<std::int64_t> expires_at,
                               const std::optional<std::string>& scope) {
  // A compare-and-swap: the row changes only while it still holds `previous_access_token_enc` and
  // its user is 'active'. `user_id` is the primary key, so at most one row matches. False
  // therefore means another refresh replaced the token first, or there is no row, or the user is
  // not active.
  const bool stored = step("storing refreshed hub token", [&] {
    return execute(pool,
                   "UPDATE hub_tokens SET access_token_enc = ?, refresh_token_enc = ?, expires_at = ?, "
                   "scope = ?, updated_at = ? WHERE user_id = ? AND access_token_enc = ? "
                   "AND EXISTS (SELECT 1 FROM users WHERE id = ? AND status = 'active')",
                   access_token_enc, refresh_token_enc, expires_at, scope, now_unix(), user_id,
                   previous_access_token_enc, user_id) == 1;
  });
  // `stored` is logged even when false; the expiry is added only for a token that was actually
  // written.
  velmora::log::Fields fields{{"user_id", user_id}, {"stored", stored}};
  if (stored && expires_at) fields.emplace_back("expires_at", *expires_at);
  velmora::log::info(kTarget, "db: stored refreshed hub token", std::move(fields));
  return stored;
}

std::optional<HubToken> get_hub_token(const Pool& pool, std::int64_t user_id) {
  // `fetch_optional` yields nullopt when the user has no row.
  auto token = step("fetching hub token", [&] {
    return fetch_optional(pool, read_hub_token, "SELECT * FROM hub_tokens WHERE user_id = ?", user_id);
  });
  velmora::log::debug(kTarget, "db: get hub token", {{"user_id", user_id}, {"found", token.has_value()}});
  return token;
}

}  // namespace velmora_mcp::db
