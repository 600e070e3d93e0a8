/*
 * Builds the HTTP/1.1 answers handlers return, empty or plain text, with prepare_payload setting
 * each one's Content-Length.
 */
#include "velmora_mcp/web/http_response.hpp"

#include <utility>

namespace velmora_mcp::web {

HttpResponse empty_response(http::status status) {
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  HttpResponse res{status, 11};
  res.prepare_payload();
  return res;
}

HttpResponse text_response(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace velmora_mcp::web
