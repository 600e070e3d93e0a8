#pragma once
// The error answers of the HTTP service, by audience: plain text for the
// browser-facing OAuth routes, JSON for the OAuth JSON endpoints, HTML error
// pages for the administration area. A 500 answer never carries the error's
// text; the log does.

#include <exception>
#include <string_view>

#include "common/log.hpp"
#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::web::oauth_as {

// 400, plain text "Bad Request: {message}"; logs WARN.
HttpResponse bad_request(std::string_view message);

// 500, plain text "Internal Server Error"; logs ERROR `context` with the
// error's own (outermost) text.
HttpResponse internal_error(std::string_view context, const std::exception& error);

// `status` with {"error": code, "error_description": description}; logs
// WARN, a crowd's repeats counted by code and status. `code` is one of the
// service's own OAuth error codes; a description that quotes a client shows
// only the start of its text (`velmora::text::client_text_shown`).
HttpResponse oauth_json_error(http::status status, velmora::log::RepeatKey code,
                              std::string_view description);

// 400 "Failed to deserialize query string: {reason}".
HttpResponse query_rejection(const std::exception& error);

// Marks an answer that holds a form or a secret as not to be stored by caches.
void no_store(HttpResponse& response);

}  // namespace velmora_mcp::web::oauth_as

namespace velmora_mcp::web::admin {

// The 500 error page "Internal Server Error"; logs ERROR like the one above.
HttpResponse internal_error(std::string_view context, const std::exception& error);

// The 403 error page "Forbidden: administrator access is required.".
HttpResponse forbidden();

}  // namespace velmora_mcp::web::admin
