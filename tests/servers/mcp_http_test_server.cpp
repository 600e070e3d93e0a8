// A test-only MCP server over streamable HTTP, for the MCP conformance
// suite: /mcp without the bearer check (never a mode of `vel`), every
// session with one tracker client for YOUTRACK_BASE_URL and YOUTRACK_TOKEN.
//
// Usage: mcp_http_test_server [BIND_ADDR]   (default 127.0.0.1:0)
// Prints the endpoint URL ("http://127.0.0.1:PORT/mcp") on stdout once it
// listens; logs go to stderr (SPDLOG_LEVEL, default info). Ends on SIGINT
// or SIGTERM.

#include <curl/curl.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "common/error.hpp"
#include "common/log.hpp"
#include "velmora_mcp/config.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/shutdown.hpp"
#include "velmora_mcp/web/server/http_service.hpp"
#include "velmora_mcp/web/server/router.hpp"

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    auto filter = velmora::log::parse_filter(env_or("SPDLOG_LEVEL", "info"));
    velmora::log::configure(
        {filter.value_or(*velmora::log::parse_filter("info")), velmora::log::Format::text, false});
    const std::string bind = argc > 1 ? argv[1] : "127.0.0.1:0";
    auto config = velmora_mcp::config::Config::create(env_or("YOUTRACK_BASE_URL", "http://127.0.0.1:9"),
                                                      env_or("YOUTRACK_TOKEN", "test-token"));
    velmora_mcp::web::HttpService service(bind);
    velmora_mcp::web::RouterOptions options;
    options.public_base_url = "http://127.0.0.1:" + std::to_string(service.port());
    options.gate = velmora_mcp::web::admit_without_bearer_check();
    options.new_server = [config] { return velmora_mcp::server::VelmoraMcpServer::for_stdio(config); };
    std::cout << options.public_base_url << "/mcp" << std::endl;
    auto shutdown = velmora_mcp::shutdown_signal();
    service.serve(velmora_mcp::web::build_router(std::move(options)), *shutdown);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << velmora::format_error_report(e) << std::endl;
    return 1;
  }
  curl_global_cleanup();
  return 0;
}
