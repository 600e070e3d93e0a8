#include "velmora_mcp/web/errors.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <string>

#include "common/error.hpp"
#include "common/log.hpp"
#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/templates.hpp"

namespace velmora_mcp::web {
namespace oauth_as {

constexpr std::string_view log_target = "velmora_mcp::web::oauth_as";

HttpResponse bad_request(std::string_view message) {
  // The reason may quote what the client sent: one key for them all, the
  // first reason written at once.
  velmora::log::repeated_event("rejected", log_target, velmora::log::Level::warn,
                               "authorization-server request rejected (400)", {{"reason", message}});
  return text_response(http::status::bad_request, "Bad Request: " + std::string(message));
}

HttpResponse internal_error(std::string_view context, const std::exception& error) {
  velmora::log::error(log_target, context, {{"error", velmora::message_of(error)}});
  return text_response(http::status::internal_server_error, "Internal Server Error");
}

HttpResponse oauth_json_error(http::status status, velmora::log::RepeatKey code,
                              std::string_view description) {
  // A crowd's repeats of one code and status are counted; the description
  // may quote a client (shortened where it does).
  velmora::log::repeated_event(
      code.numbered(static_cast<std::uint16_t>(status)), log_target, velmora::log::Level::warn,
      "oauth error response",
      {{"error", code.text()}, {"description", description}, {"status", static_cast<unsigned>(status)}});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::string(code.text());
  body["error_description"] = std::string(description);
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  // Token answers (errors included) must not be kept by caches.
  res.set(http::field::cache_control, "no-store");
  res.body() = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  res.prepare_payload();
  return res;
}

HttpResponse query_rejection(const std::exception& error) {
  return text_response(http::status::bad_request,
                       fmt::format("Failed to deserialize query string: {}", velmora::message_of(error)));
}

void no_store(HttpResponse& response) {
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::pragma, "no-cache");
}

}  // namespace oauth_as

namespace admin {

constexpr std::string_view log_target = "velmora_mcp::web::admin";

HttpResponse internal_error(std::string_view context, const std::exception& error) {
  velmora::log::error(log_target, context, {{"error", velmora::message_of(error)}});
  return templates::error_page(http::status::internal_server_error, "Internal Server Error");
}

HttpResponse forbidden() {
  return templates::error_page(http::status::forbidden, "Forbidden: administrator access is required.");
}

}  // namespace admin

}  // namespace velmora_mcp::web
