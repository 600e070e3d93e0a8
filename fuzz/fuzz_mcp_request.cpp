// Requests to /mcp as any HTTP client sends them: raw HTTP/1.1 messages, one
// after another on a connection, read by Beast and passed through the
// transport's checks and its message handling, as the server core does.
// "Mcp-Session-Id: S" stands for the session the last initialize opened.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/log.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/web/mcp/transport.hpp"

namespace server = velmora_mcp::server;
namespace web = velmora_mcp::web;
namespace http = web::http;

namespace {

std::shared_ptr<const server::VelmoraMcpServer> make_server() {
  return std::make_shared<const server::VelmoraMcpServer>(server::ClientSource::per_user(
      [](const server::RequestContext&, velmora::log::Span&) -> velmora_mcp::tools::ClientHandle {
        throw velmora_mcp::error::ToolError(velmora_mcp::error::McpError{
            velmora_mcp::error::internal_error_code, "no tracker", std::nullopt});
      }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto shared = make_server();
  web::McpTransport transport(
      "http://127.0.0.1:8000", [] { return shared; }, web::McpSessionLimits{},
      std::chrono::milliseconds(15'000));
  const server::RequestContext ctx;
  const web::SessionOwner owner;
  std::string last_session;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(web::kMcpBodyLimit);
    boost::beast::error_code ec;
    std::size_t consumed = 0;
    bool input_ended = false;
    while (!parser.is_done()) {
      const auto n = parser.put(boost::asio::buffer(rest.data() + consumed, rest.size() - consumed), ec);
      consumed += n;
      if (ec == http::error::need_more) {
        // The input ends inside this message: the connection closes here.
        ec = {};
        parser.put_eof(ec);
        input_ended = true;
        break;
      }
      if (ec || n == 0) break;
    }
    if (ec || !parser.is_done()) break;
    rest = input_ended ? std::string_view() : rest.substr(consumed);
    web::HttpRequest request = parser.release();
    if (request[web::kSessionIdHeader] == "S") request.set(web::kSessionIdHeader, last_session);
    if (auto refusal = transport.check_head(request)) continue;
    if (request.method() == http::verb::delete_) {
      (void)transport.end_session(request, owner);
      continue;
    }
    auto accepted = transport.accept(request, ctx, owner);
    if (auto* call = std::get_if<web::McpTransport::Call>(&accepted)) {
      if (!call->entry) {
        auto opened = transport.open_session(call->message, ctx, owner);
        if (opened.entry) last_session = opened.entry->id();
        (void)opened.answer.dump(-1, ' ', false, server::Json::error_handler_t::replace);
      } else {
        (void)call->entry->session().handle(call->message, ctx);
      }
    }
  }
  return 0;
}
