#pragma once
// The request and answer types of the HTTP service's handlers. Beast is heavy to compile:
// include this header only in the web service's own files.

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velmora_mcp::web {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// An answer with an empty body.
HttpResponse empty_response(http::status status);
// An answer with a plain-text body.
HttpResponse text_response(http::status status, std::string body);

}  // namespace velmora_mcp::web
