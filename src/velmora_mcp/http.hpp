#pragma once
// `vel mcp serve`: the multi-user HTTP service from start-up to shutdown.

#include "velmora_mcp/config.hpp"

namespace velmora_mcp {

// Loads the settings, builds the application state (keys, Hub settings,
// then the store), serves until SIGINT or SIGTERM and returns after the
// graceful shutdown. Errors end the command.
void serve_http(config::HttpOverrides overrides);

}  // namespace velmora_mcp
