/*
 * Fills the tracker base URL and token from the option, then the environment, and falls back to
 * the active instance only for what is still missing.
 */
#include "vel/commands/mcp/credentials.hpp"

#include <cstdlib>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace vel::commands::mcp {
Credentials resolve_credentials(std::optional<std::string> base_url_option,
                                const InstanceCredentials& instance) {
  std::optional<std::string> base_url =
      base_url_option ? std::move(base_url_option) : velmora::env::non_empty("YOUTRACK_BASE_URL");
  std::optional<std::string> token = velmora::env::non_empty("YOUTRACK_TOKEN");
  // The instance is asked once, and only here, and an empty instance value counts as absent; for
  // example, a YOUTRACK_TOKEN with no URL takes only the URL from the instance, so the two sources
  // mix.
  if (!base_url || !token) {
    Credentials active = instance();
    if (!base_url && !active.base_url.empty()) base_url = std::move(active.base_url);
    if (!base_url) {
      throw velmora::Error(
          "no YouTrack base URL: pass --base-url, set YOUTRACK_BASE_URL, or run `vel auth login`");
    }
    if (!token && !active.token.empty()) token = std::move(active.token);
    if (!token) throw velmora::Error("no YouTrack token: set YOUTRACK_TOKEN, or run `vel auth login`");
  }
  return Credentials{std::move(*base_url), std::move(*token)};
}

}  // namespace vel::commands::mcp
