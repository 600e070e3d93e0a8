// STAND-IN until the bearer check lands from its own branch.
#include "velmora_mcp/web/auth_mw.hpp"

#include <fmt/format.h>

namespace velmora_mcp::web::auth_mw {

AuthOutcome authenticate(const AppState&, std::optional<std::string_view>) {
  return StoreFailure{"the bearer check is not built yet"};
}

std::string www_authenticate_challenge(const config::HttpConfig& config) {
  return fmt::format(R"(Bearer resource_metadata="{}", scope="{}", error="invalid_token")",
                     config.public_url(".well-known/oauth-protected-resource"), "offline_access");
}

}  // namespace velmora_mcp::web::auth_mw
