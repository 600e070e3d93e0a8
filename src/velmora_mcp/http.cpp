#include "velmora_mcp/http.hpp"

#include "velmora_mcp/shutdown.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/http_server.hpp"

namespace velmora_mcp {

void serve_http(config::HttpOverrides overrides) {
  auto config = config::HttpConfig::load(std::move(overrides));
  web::serve(web::AppState::load(std::move(config)), shutdown_signal());
}

}  // namespace velmora_mcp
