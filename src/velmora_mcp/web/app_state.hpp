#pragma once
// STAND-IN until the application state lands from its own branch; the merge
// replaces this file. Only what the HTTP server uses is declared here.

#include <memory>

#include "velmora_mcp/config.hpp"
#include "velmora_mcp/server.hpp"

namespace velmora_mcp::web {

struct AppState {
  config::HttpConfig config;

  static AppState load(config::HttpConfig config);
};

// The MCP server of one HTTP session: per-user client source over the state.
std::shared_ptr<server::VelmoraMcpServer> per_user_server(std::shared_ptr<const AppState> state);

}  // namespace velmora_mcp::web
