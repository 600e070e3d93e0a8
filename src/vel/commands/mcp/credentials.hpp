#pragma once
// The tracker identity of `vel mcp stdio`: the base URL from --base-url or
// YOUTRACK_BASE_URL and the token from YOUTRACK_TOKEN, with whatever is
// missing taken from the active instance.

#include <functional>
#include <optional>
#include <string>

namespace vel::commands::mcp {

struct Credentials {
  std::string base_url;
  std::string token;
};

// The active instance's url and token (either may be empty). Called only
// when the option and the environment leave something missing; its failure
// is passed on unchanged.
using InstanceCredentials = std::function<Credentials()>;

// An option value is used even when empty; an environment value counts only
// when set, valid UTF-8 and not empty. Values are never trimmed.
Credentials resolve_credentials(std::optional<std::string> base_url_option,
                                const InstanceCredentials& instance);

}  // namespace vel::commands::mcp
