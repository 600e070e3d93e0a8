#pragma once
// Every read and write of the state store. Each operation runs fixed SQL with
// bound parameters on one pooled connection, logs one event on success
// (target `velmora_mcp::db`) and fails with a fixed context text of its own
// over the database error. They are synchronous and safe to call from any
// number of threads.
//
// `now` parameters are unix seconds from `now_unix`. A code or token is live
// while it is not used/revoked and `expires_at >= now`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_mcp/db/pool.hpp"
#include "velmora_mcp/db/records.hpp"

namespace velmora_mcp::db {

// Users

// Inserts a new "active" user or updates email, display name and admin flag
// of a known one (its id, status and created_at stay). Returns the row.
User upsert_user(const Pool& pool, std::string_view hub_user_id, const std::optional<std::string>& email,
                 const std::optional<std::string>& display_name, bool is_admin);
std::optional<User> get_user_by_id(const Pool& pool, std::int64_t id);
std::optional<User> get_user_by_hub_id(const Pool& pool, std::string_view hub_user_id);
// Newest first; among equal created_at the higher id first.
std::vector<User> list_users(const Pool& pool);
// One transaction: marks the user "disabled", revokes every unrevoked access
// and refresh token and every unused authorization code of it, and deletes
// its Hub token. Returns the number of access and refresh tokens revoked.
std::uint64_t disable_user_and_revoke_tokens(const Pool& pool, std::int64_t user_id);
std::int64_t count_active_access_tokens(const Pool& pool, std::int64_t user_id, std::int64_t now);
// One transaction, when the user's Hub token row still holds `access_token_enc`
// (the row that could not be refreshed, not one a new sign-in stored since):
// deletes it and revokes every unrevoked access and refresh token and every
// unused authorization code of the user, whose status stays. The user's
// clients must then sign in again. Returns whether the row was deleted.
bool end_hub_grant(const Pool& pool, std::int64_t user_id, const Bytes& access_token_enc);

// Hub tokens

// Inserts or wholly replaces the user's row; absent values become NULL.
void upsert_hub_token(const Pool& pool, std::int64_t user_id, const Bytes& access_token_enc,
                      const std::optional<Bytes>& refresh_token_enc, std::optional<std::int64_t> expires_at,
                      const std::optional<std::string>& scope);
std::optional<HubToken> get_hub_token(const Pool& pool, std::int64_t user_id);
// Stores the tokens of a refresh in one conditional update: only while the
// user is active and the row still holds `previous_access_token_enc` (the row
// the refresh started from, not one deleted by a disable or replaced by a new
// sign-in since). Returns whether the row was updated.
bool store_refreshed_hub_token(const Pool& pool, std::int64_t user_id, const Bytes& previous_access_token_enc,
                               const Bytes& access_token_enc, const std::optional<Bytes>& refresh_token_enc,
                               std::optional<std::int64_t> expires_at,
                               const std::optional<std::string>& scope);

// OAuth clients

// A client is unused until an authorization code is issued to it (see
// `insert_authorization_code`); then it is used for good. An unused client
// that holds a token all the same (a store seeded by hand) is never deleted
// as unused: the deletion would cascade to its tokens.

// Inserts an unused client. Fails on an existing client_id.
void insert_oauth_client(const Pool& pool, std::string_view client_id,
                         const std::optional<std::string>& client_secret_hash, std::string_view redirect_uris,
                         const std::optional<std::string>& client_name,
                         const std::optional<std::string>& metadata);
// A registration: inserts an unused client and, in the same transaction,
// when more than `max_unused` unused clients are stored then, deletes the
// oldest of them beyond that bound (through the index of unused clients, a
// few hundred at most: a larger excess, left by an older version, is the
// sweep's). Returns how many were deleted. Fails on an existing client_id.
std::uint64_t register_oauth_client(const Pool& pool, std::string_view client_id,
                                    std::string_view redirect_uris,
                                    const std::optional<std::string>& client_name, std::uint64_t max_unused);
std::optional<OAuthClient> get_oauth_client(const Pool& pool, std::string_view client_id);
// Deletes the unused clients created before `created_before`, then, while
// more than `keep` unused clients remain, the oldest of them. Returns how
// many were deleted. It deletes in small batches, each its own transaction,
// oldest first through the index of unused clients, and ends early, between
// two batches, once `stop` (when given) returns true.
std::uint64_t delete_unused_oauth_clients(const Pool& pool, std::int64_t created_before, std::uint64_t keep,
                                          const std::function<bool()>& stop = {});

// Deletes the authorization codes, access tokens and refresh tokens that
// expired before `expired_before`, whatever their state (used, rotated,
// revoked), in small batches; it ends early, between two batches, once
// `stop` (when given) returns true.
struct ExpiredGrants {
  std::uint64_t codes = 0;
  std::uint64_t access_tokens = 0;
  std::uint64_t refresh_tokens = 0;
};
ExpiredGrants delete_expired_grants(const Pool& pool, std::int64_t expired_before,
                                    const std::function<bool()>& stop = {});

// A pair of tokens issued together (hashes only): the pair of a code
// exchange, or the one that replaces a rotated refresh token, issued to the
// same client and user.
struct TokenPair {
  std::string access_hash;
  std::optional<std::string> scope;
  std::int64_t access_expires_at = 0;
  std::string refresh_hash;
  std::int64_t refresh_expires_at = 0;
};

// The clients a user holds grants in

// Every code and token stored for a user (by the operations below) makes
// its client the user's most recently used one, in the same transaction: a
// code issued, a pair issued for a code, a refresh. The client stays the
// user's until it is evicted (below), even once its codes and tokens are
// purged after their expiry.

// Authorization codes

// The issue of a code, in one transaction: stores the code, marks its
// client used, makes it the user's most recently used client and, while the
// user then holds grants in more than `max_clients_per_user` clients,
// evicts the least recently used one: the user's codes and tokens in it are
// deleted, and so is the client itself unless another user holds grants in
// it (that user's stay). Through indexes: no client but the user's is read.
// Returns how many clients were evicted.
std::uint64_t insert_authorization_code(const Pool& pool, std::string_view code_hash,
                                        std::string_view client_id, std::int64_t user_id,
                                        std::string_view redirect_uri,
                                        const std::optional<std::string>& code_challenge,
                                        const std::optional<std::string>& scope, std::int64_t expires_at,
                                        std::uint64_t max_clients_per_user);
// The row whatever its state (used and expired codes too).
std::optional<AuthorizationCode> get_authorization_code(const Pool& pool, std::string_view code_hash);
// One conditional update: true exactly when this call turned a live code into
// a used one. Of concurrent calls for one code, only one gets true.
bool consume_authorization_code(const Pool& pool, std::string_view code_hash, std::int64_t now);

struct CodeRedemption {
  enum class Outcome {
    // The code was live; it is used now and `pair` was issued for it.
    redeemed,
    // The code was live and is used now, but its user is not active: no pair.
    user_inactive,
    // The code has expired unused.
    expired,
    // The code was used before: whatever was issued for it (the pair and
    // the refresh tokens it rotated into, with their access tokens) is
    // revoked now (RFC 6749 section 4.1.2).
    reused,
  };
  Outcome outcome = Outcome::expired;
};

// The code step of the token endpoint in one transaction: a live code
// becomes used and, when its user is active, `pair` is issued to the code's
// client and user and recorded on the code. Of concurrent calls for one
// code, only one redeems it. The code row must exist.
CodeRedemption redeem_authorization_code(const Pool& pool, std::string_view code_hash, std::int64_t now,
                                         const TokenPair& pair);

// Access tokens

void insert_access_token(const Pool& pool, std::string_view token_hash, std::string_view client_id,
                         std::int64_t user_id, const std::optional<std::string>& scope,
                         std::int64_t expires_at);
// Only a live row.
std::optional<AccessToken> get_valid_access_token(const Pool& pool, std::string_view token_hash,
                                                  std::int64_t now);

// The bearer check's view: a live token and the status of its user, so a
// disabled user's request can be refused even for a token issued before the
// disable committed.
struct LiveAccessToken {
  AccessToken token;
  std::string user_status;
};
std::optional<LiveAccessToken> get_valid_access_token_with_status(const Pool& pool,
                                                                  std::string_view token_hash,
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
// Revokes every refresh token of the rotation chain the token belongs to (its
// predecessors, their successors and so on), and every access token issued
// with one of them (by `insert_token_pair` or a rotation), in one
// transaction. Returns the number of refresh tokens revoked.
std::uint64_t revoke_refresh_token_family(const Pool& pool, std::string_view token_hash);

// How long after its rotation a refresh token presented again counts as a
// retry rather than a reuse, in seconds.
inline constexpr std::int64_t kRefreshRetryWindow = 30;

struct RefreshRotation {
  enum class Outcome {
    // The token was live and belonged to the client; this call revoked it.
    rotated,
    // No such token, or it expired.
    invalid,
    // The token is live but was issued to another client; it stays live.
    wrong_client,
    // The token was rotated at most kRefreshRetryWindow seconds ago (a
    // client's retry of a refresh whose answer it lost, or requests racing)
    // and its successor has never been used: the successor is handed out
    // again, with the new access token of `successor` (see below).
    reissued,
    // The token was rotated at most kRefreshRetryWindow seconds ago and gets
    // no successor: none is kept and the successor was never used (it was
    // revoked otherwise, or the token was rotated before successors were
    // kept). Refused, and nothing is revoked.
    retried,
    // The token was already revoked and another client presents it, however
    // long ago it was rotated or revoked: refused, and nothing is revoked
    // (a request of another client tells nothing of the grant's holder).
    revoked_other_client,
    // The token was already revoked and is no retry: presented by its own
    // client after its successor was used (rotated in its turn), however
    // soon, or more than kRefreshRetryWindow seconds after its rotation, or
    // after it was revoked otherwise. Its whole family has been revoked.
    reused,
    // The token was already revoked and its user is disabled: the disable
    // revoked it with every other token of the user, so its return is that
    // user's client refreshing, not a theft. Refused; nothing more to revoke.
    user_disabled,
  };
  Outcome outcome = Outcome::invalid;
  // The presented token's row as it was before this call (rotated and
  // user_disabled).
  std::optional<RefreshToken> token;
  // The status of the token's user ("active", "disabled"; rotated only).
  std::optional<std::string> user_status;
  // The token's user (user_disabled only).
  std::optional<User> user;
  // The successor's refresh token as kept at the rotation, encrypted
  // (reissued only).
  std::optional<Bytes> successor_enc;
};

// Issues a new pair (the code exchange) in one transaction: the refresh token
// starts a family, and the access token belongs to it. Tokens stored with
// `insert_access_token` belong to no family.
void insert_token_pair(const Pool& pool, std::string_view client_id, std::int64_t user_id,
                       const TokenPair& pair);

// The refresh-token step of the token endpoint: revokes a live token of
// `client_id` in one conditional update, so of two concurrent uses of one
// token only one succeeds. A token presented again by its client after its
// successor was used revokes every token of its family at once; one
// presented again within kRefreshRetryWindow seconds of its rotation while
// its successor is unused is refused alone; one presented later, or after it
// was revoked otherwise, revokes every token of its family. A token
// presented by another client is refused alone, at any age.
RefreshRotation rotate_refresh_token(const Pool& pool, std::string_view token_hash,
                                     std::string_view client_id, std::int64_t now);
// The same, and when the token rotates, `successor` is issued in the same
// transaction (its refresh token records the old one in rotated_from): the
// old token is never revoked without its successor being stored, nor the
// other way round. `successor_enc`, the successor's refresh token encrypted
// with the service's key, is kept on the old token's row, so that a client
// that lost the answer can have it again: the old token presented again
// within kRefreshRetryWindow seconds of its rotation, by its client, while
// its user is active and the successor has never been used (neither rotated
// nor revoked), is answered `reissued` with that ciphertext, and only the
// access token of `successor` is issued then, in the successor's family.
// The kept successor is cleared once the successor rotates or is revoked,
// and by `forget_kept_successors` after the window. Without `successor_enc`
// nothing is kept and a retry is refused (`retried`); once the successor has
// rotated, the old token is a reuse (`reused`), inside the window too.
RefreshRotation rotate_refresh_token(const Pool& pool, std::string_view token_hash,
                                     std::string_view client_id, std::int64_t now, const TokenPair& successor,
                                     const std::optional<Bytes>& successor_enc = std::nullopt);

// Whether a refresh with the token may yield a pair (the work of a
// signed-in user): the token is live, or it was rotated at most
// kRefreshRetryWindow seconds ago and its successor is still kept. One
// read by the token's hash.
bool is_refresh_token_redeemable(const Pool& pool, std::string_view token_hash, std::int64_t now);

// Clears the successors kept for tokens rotated before `rotated_before`
// (past their retry window). Returns how many were cleared.
std::uint64_t forget_kept_successors(const Pool& pool, std::int64_t rotated_before);

// Spent Hub sign-in states

// A sign-in state is good for one callback: the first spend of it wins.
// States are known only by the lowercase hex SHA-256 of their text.
enum class SignInStateSpend {
  spent,         // the first callback of the state
  used_already,  // a callback of this state came before
  expired,       // the sign-in is past `expires_at`
};

// Spends the state whose sign-in is live up to and including `expires_at`
// (unix seconds) with one INSERT that a second spend conflicts with. An
// expired state is refused before the store is touched, and again by `now`
// read inside the write turn, so that housekeeping (which deletes the
// expired states) can never make a spent state new again.
SignInStateSpend spend_sign_in_state(const Pool& pool, std::string_view state_hash, std::int64_t expires_at,
                                     const std::function<std::int64_t()>& now);
// Deletes the spent states whose sign-in expired before `now`, in batches
// of ten thousand; it ends early, between two batches, once `stop` (when given)
// returns true. Returns how many were deleted.
std::uint64_t delete_expired_sign_in_states(const Pool& pool, std::int64_t now,
                                            const std::function<bool()>& stop = {});

// Settings

// Ordered by key.
std::vector<Setting> list_settings(const Pool& pool);
void set_setting(const Pool& pool, std::string_view key, std::string_view value);

// Allowlist (matched exactly: no trimming, no case folding)

// A known entry gets the new added_by (NULL when none); created_at stays.
// Any text is stored: refusing a blank one is the caller's (see
// velmora_mcp/allowlist.hpp).
void add_allowlist_entry(const Pool& pool, std::string_view entry,
                         const std::optional<std::string>& added_by);
// Whether a row was deleted; removing an entry that is not there is no error.
bool remove_allowlist_entry(const Pool& pool, std::string_view entry);
bool is_allowlisted(const Pool& pool, std::string_view entry);
// Newest first.
std::vector<AllowlistEntry> list_allowlist(const Pool& pool);

}  // namespace velmora_mcp::db
