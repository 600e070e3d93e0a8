// Seeds the MCP service's state store for the HTTP benchmark
// (scripts/bench-mcp-http.sh): one user whose Hub token is the fake
// tracker's token. The master key comes from VELMORA_MCP_MASTER_KEY.
//
// Usage: velmora_bench_seed <database-url> <hub-user-id> <hub-access-token>
// Prints the user's bearer token for the service.

#include <exception>
#include <iostream>

#include "support/store_seed.hpp"
#include "velmora_mcp/db/open.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: velmora_bench_seed <database-url> <hub-user-id> <hub-access-token>\n";
    return 2;
  }
  try {
    const auto pool = velmora_mcp::db::open(argv[1]);
    const auto crypto = velmora_mcp::crypto::Crypto::from_env();
    velmora::testing::SeedUser user;
    user.hub_user_id = argv[2];
    user.email = std::string(argv[2]) + "@example.com";
    user.hub_access_token = argv[3];
    std::cout << velmora::testing::seed_user(pool, crypto, user).bearer << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "velmora_bench_seed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
