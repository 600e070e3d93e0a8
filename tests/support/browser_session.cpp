/*
 * Builds a signed-in browser for tests: a session cookie sealed by a signer made from the decoded
 * session key, and an administrator row upserted in the store.
 */
#include "support/browser_session.hpp"

#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/session.hpp"

namespace velmora::testing {

namespace session = velmora_mcp::web::session;

std::string signed_in_cookie(std::string_view session_key, std::int64_t user_id,
                             std::optional<std::int64_t> expires_at) {
  const session::SessionSigner signer(session::decode_session_key(session_key));
  session::BrowserSession signed_in;
  // Both sign-in fields get one fixed marker.
  signed_in.hub_state = "signed-in-by-test";
  signed_in.pkce_verifier = "signed-in-by-test";
  signed_in.user_id = user_id;
  signed_in.expires_at = expires_at;
  return signed_in.seal(signer);
}

std::int64_t seed_admin(const velmora_mcp::db::Pool& pool, std::string_view hub_user_id,
                        const std::optional<std::string>& email,
                        const std::optional<std::string>& display_name) {
  // The trailing true is the administrator flag; only the row's id is returned.
  return velmora_mcp::db::upsert_user(pool, hub_user_id, email, display_name, true).id;
}

}  // namespace velmora::testing
