// Seeds the MCP service's state store for the HTTP benchmark
// (scripts/bench-mcp-http.sh): one user whose Hub token is the fake
// tracker's token. The master key comes from VELMORA_MCP_MASTER_KEY.
//
// Usage: velmora_bench_seed <database-url> <hub-user-id> <hub-access-token> [refresh]
// Prints the user's bearer token for the service; with `refresh`, on a
// second line a refresh token of the same client for that user (the soak's
// refresh chains, scripts/soak-mcp-holders.sh).

#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sha256.hpp"
#include "support/store_seed.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"

int main(int argc, char** argv) {
  const bool refresh = argc == 5 && std::string_view(argv[4]) == "refresh";
  if (argc != 4 && !refresh) {
    std::cerr << "usage: velmora_bench_seed <database-url> <hub-user-id> <hub-access-token> [refresh]\n";
    return 2;
  }
  try {
    const auto pool = velmora_mcp::db::open(argv[1]);
    const auto crypto = velmora_mcp::crypto::Crypto::from_env();
    velmora::testing::SeedUser user;
    user.hub_user_id = argv[2];
    user.email = std::string(argv[2]) + "@example.com";
    user.hub_access_token = argv[3];
    const auto seeded = velmora::testing::seed_user(pool, crypto, user);
    std::cout << seeded.bearer << std::endl;
    if (refresh) {
      const std::string token = "refresh-of-" + std::to_string(seeded.user_id);
      velmora_mcp::db::insert_refresh_token(pool, velmora::hash::sha256_hex(token), "seeded-client",
                                            seeded.user_id, velmora_mcp::db::now_unix() + 3600, std::nullopt);
      std::cout << token << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "velmora_bench_seed: " << velmora::message_of(e) << "\n";
    return 1;
  }
  return 0;
}
