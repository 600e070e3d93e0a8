#include "velmora_mcp/http.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/error.hpp"
#include "common/log.hpp"
#include "velmora_client/http.hpp"
#include "velmora_mcp/db/housekeeping.hpp"
#include "velmora_mcp/open_files.hpp"
#include "velmora_mcp/shutdown.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/http_service.hpp"
#include "velmora_mcp/web/server/memory_bound.hpp"
#include "velmora_mcp/web/server/router.hpp"

namespace velmora_mcp {
namespace {

constexpr std::string_view log_target = "velmora_mcp::web";

// Once the state is loaded: raises the open-file limit and shares it out
// (refusing to start when it is too low), has large blocks mapped apart so
// that they go back to the system as they are freed, binds ("binding
// HTTP listener on {}"), starts the store's housekeeping, logs "serving
// velmora-mcp over HTTP" and serves until the trigger fires ("running HTTP
// server"). At shutdown, Hub refreshes in progress end (within their time
// limit) and are stored; then the outbound requests still waiting are
// ended.
void serve(web::AppState state, std::shared_ptr<ShutdownTrigger> shutdown) {
  const std::string bind_addr = state.config.bind_addr;
  const std::string public_url = state.config.public_base_url;
  const auto files = raise_open_file_limit();
  web::map_large_blocks_apart();
  const auto plan = web::plan_open_files(files.now);
  web::ServiceOptions options;
  options.max_connections = plan.max_connections;
  options.tool_threads = plan.tool_threads;
  velmora::log::info(log_target, files.now > files.before ? "raised the open-file limit" : "open-file limit",
                     {{"limit", files.now},
                      {"was", files.before},
                      {"max_connections", static_cast<std::uint64_t>(plan.max_connections)},
                      {"tool_threads", plan.tool_threads},
                      {"kept", plan.kept}});
  const std::size_t threads = web::request_threads(options);
  const std::size_t bound = web::request_memory_bound(options, plan.max_connections, 0);
  velmora::log::info(
      log_target, "request memory bound",
      {{"bound_mib", web::whole_mib(bound)},
       {"per_user_mib", web::whole_mib(web::request_memory_bound(options, plan.max_connections, 1) - bound)},
       {"connections", static_cast<std::uint64_t>(plan.max_connections)},
       {"threads", static_cast<std::uint64_t>(threads)}});
  auto shared = std::make_shared<const web::AppState>(std::move(state));
  options.settle = [shared] {
    // A Hub refresh in progress may have rotated the user's refresh token
    // at Hub: its answer is stored before the process ends, or the user
    // would have to sign in again.
    if (!shared->refresh_gate->close_and_wait(std::chrono::steady_clock::now() +
                                              web::kHubRefreshShutdownWait)) {
      velmora::log::warn(log_target, "Hub refreshes still in progress at shutdown were given up");
    }
    velmora_client::http::abort_all_requests();
  };
  web::Router router = web::build_router(shared);
  std::optional<web::HttpService> service;
  velmora::with_context(fmt::format("binding HTTP listener on {}", bind_addr),
                        [&] { service.emplace(bind_addr, options); });
  // Registrations left unused and codes and tokens long expired go at once,
  // and then every minute, away from the requests; only once the service
  // is bound, so that a failed bind waits for no sweep.
  {
    db::Housekeeper housekeeper(shared->db,
                                db::HousekeepingRules{web::kUnusedClientLifetimeSeconds,
                                                      web::kMaxUnusedClients, web::kExpiredGrantsKeptSeconds},
                                web::kHousekeepingInterval, shared->now);
    velmora::log::info(log_target, "serving velmora-mcp over HTTP",
                       {{"bind_addr", bind_addr}, {"public", public_url}});
    velmora::with_context("running HTTP server", [&] { service->serve(std::move(router), *shutdown); });
  }
  // A stop leaves its mark in the log: whoever reads it after a restart
  // sees where one run ended and the next began.
  velmora::log::info(log_target, "stopped serving velmora-mcp");
}

}  // namespace

void serve_http(config::HttpOverrides overrides) {
  auto config = config::HttpConfig::load(std::move(overrides));
  serve(web::AppState::load(std::move(config)), shutdown_signal());
}

}  // namespace velmora_mcp
