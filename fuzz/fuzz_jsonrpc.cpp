// JSON-RPC messages from any MCP client, one per line, through one session
// as a transport feeds them: every request gets one well-formed answer, and
// nothing the client sends can crash the server. Tool bodies never reach a
// tracker: the client source refuses every call.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/session.hpp"

namespace server = velmora_mcp::server;
namespace error = velmora_mcp::error;

namespace {

std::shared_ptr<const server::VelmoraMcpServer> make_server() {
  // Every log line is built (the log carries what clients send) and dropped.
  velmora::log::Config config;
  config.filter.default_level = velmora::log::Level::trace;
  config.format = velmora::log::Format::json;
  velmora::log::configure(config);
  velmora::log::set_sink([](std::string_view) {});
  return std::make_shared<const server::VelmoraMcpServer>(server::ClientSource::per_user(
      [](const server::RequestContext&, velmora::log::Span&) -> velmora_mcp::tools::ClientHandle {
        throw error::ToolError(error::McpError{error::internal_error_code, "no tracker here", std::nullopt});
      }));
}

void check_answer(const server::Json& answer) {
  if (!answer.is_object() || answer.value("jsonrpc", "") != "2.0") std::abort();
  if (answer.contains("result") == answer.contains("error")) std::abort();
  (void)answer.dump(-1, ' ', false, server::Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto shared = make_server();
  server::Session session(shared);
  const server::RequestContext ctx;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto message = server::parse_message(line);
    if (!message) {
      check_answer(server::parse_error_response());
      continue;
    }
    session.request_received(*message);
    if (auto answer = session.handle(*message, ctx)) check_answer(*answer);
  }
  return 0;
}
