/*
 * Sends one plain GET with the caller's connect, total and stall limits and with redirects
 * followed. It throws TransportError when nothing came back. Otherwise it returns the status, a
 * "code phrase" status text and the body whatever the status, and leaves callers to turn 4xx and
 * 5xx replies into errors through status_error.
 */
#include "vel/commands/version/http_get.hpp"

#include <fmt/format.h>

#include "velmora_client/http.hpp"

namespace vel::commands::version {

GetReply http_get(const std::string& url, const GetLimits& limits) {
  namespace http = velmora_client::http;
  http::Request request;
  request.url = url;
  request.follow_redirects = true;
  request.limits.connect = limits.connect;
  request.limits.total = limits.total;
  request.limits.stall = limits.stall;
  http::Response response = http::Transport().send(request);
  // A zero status counts as no reply even when the transport reported no error text.
  if (response.status == 0 || response.error) {
    throw TransportError(
        fmt::format("error sending request for url ({}): {}", url, response.error.value_or("no response")));
  }

  GetReply reply;
  reply.status = response.status;
  reply.status_text = response.reason.empty() ? std::to_string(reply.status)
                                              : fmt::format("{} {}", reply.status, response.reason);
  reply.body = std::move(response.body);
  return reply;
}

velmora::Error status_error(const GetReply& reply, const std::string& url) {
  return velmora::Error(fmt::format("HTTP status {} for url ({})", reply.status_text, url));
}

}  // namespace vel::commands::version
