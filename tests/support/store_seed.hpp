#pragma once
// Seeds the MCP service's state store the way a finished sign-in leaves it:
// a user, the user's Hub tokens encrypted under the master key, an OAuth
// client and a bearer access token for it; and the registrations and spent
// sign-in states a flood leaves. The e2e tests and the HTTP benchmark use it
// until the service hands out tokens itself.

#include <cstdint>
#include <filesystem>
#include <string>

#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/pool.hpp"

namespace velmora::testing {

struct SeededUser {
  std::int64_t user_id = 0;
  std::string bearer;  // the access token a client sends to the service
};

struct SeedUser {
  std::string hub_user_id;
  std::string email;
  std::string hub_access_token;  // what the service sends to the tracker
  // Seconds from now. The Hub token is far from expiry by default, so the
  // service never refreshes it.
  std::int64_t hub_expires_in = 24 * 3600;
  std::int64_t bearer_expires_in = 24 * 3600;
};

// Adds to a store opened with `velmora_mcp::db::open` an active user with
// Hub tokens and a fresh bearer token issued to the client "seeded-client"
// (registered on first use).
SeededUser seed_user(const velmora_mcp::db::Pool& pool, const velmora_mcp::crypto::Crypto& crypto,
                     const SeedUser& user);

// Adds to the store at `database` (made by `velmora_mcp::db::open`) `count`
// registered clients that never received a code, created at `created_at`
// (unix seconds), in one transaction: the clients a flood of registrations
// leaves. Their ids are "unused-<n>", from `first` on.
void seed_unused_clients(const std::filesystem::path& database, int count, std::int64_t created_at,
                         int first = 0);

// Adds to the store at `database` `count` spent Hub sign-in states whose
// sign-in expires at `expires_at` (unix seconds), in one transaction: what a
// crowd of callbacks leaves, also while the service runs. Their states are
// "seeded-<expires_at>-<n>".
void seed_spent_sign_in_states(const std::filesystem::path& database, int count, std::int64_t expires_at);

}  // namespace velmora::testing
