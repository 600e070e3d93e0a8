// STAND-IN until the application state lands from its own branch.
#include "velmora_mcp/web/app_state.hpp"

#include "common/error.hpp"

namespace velmora_mcp::web {

AppState AppState::load(config::HttpConfig) {
  throw velmora::Error("the HTTP service's application state is not built yet");
}

std::shared_ptr<server::VelmoraMcpServer> per_user_server(std::shared_ptr<const AppState>) {
  return std::make_shared<server::VelmoraMcpServer>(server::ClientSource::per_user(
      [](const server::RequestContext&, velmora::log::Span&) -> tools::ClientHandle {
        throw velmora::Error("per-user clients are not built yet");
      }));
}

}  // namespace velmora_mcp::web
