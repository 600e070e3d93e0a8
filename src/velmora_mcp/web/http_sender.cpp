#include "velmora_mcp/web/http_sender.hpp"

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include "velmora_mcp/web/limits.hpp"

namespace velmora_mcp::web {

HttpSender::HttpSender(SendLimits limits) : limits_(limits) {}

IncomingResponse HttpSender::send(const OutgoingRequest& request) const {
  namespace http = velmora_client::http;
  http::Request out;
  if (request.method == "POST") {
    out.method = http::Method::Post;
    out.body = std::string(request.body);
  } else if (request.method != "GET") {
    throw velmora::InvariantError(fmt::format("unsupported HTTP method {}", request.method));
  }
  // Hub's answers (a token, an identity) change nothing on the tracker: a
  // tool call that refreshed its user's Hub token first and then found no
  // room has still created or changed nothing.
  out.changes_nothing = true;
  // Hub may rotate the refresh token it answers with: once it has answered,
  // the old one may be dead, and an answer dropped for want of room would
  // cost the user the grant.
  out.max_body = http::BodyBound{.bytes = kHubAnswerBytes, .never_refused = true};
  out.url = request.url;
  out.headers = request.headers;
  out.limits = http::Limits{limits_.whole_request, limits_.connect, std::nullopt};
  http::Response answer = transport_.send(out);
  if (answer.status == 0 || answer.error) {
    throw SendError(fmt::format("error sending request for url ({}): {}", request.url,
                                answer.error.value_or("no response")),
                    answer.status != 0);
  }
  return IncomingResponse{static_cast<int>(answer.status), std::move(answer.body)};
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string form_body(const TextPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

std::string status_text(int status) {
  namespace http = boost::beast::http;
  auto kind = http::int_to_status(static_cast<unsigned>(status));
  if (status < 0 || kind == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(kind)));
}

}  // namespace velmora_mcp::web
