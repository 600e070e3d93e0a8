#include "velmora_client/client_error.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/text_cut.hpp"
#include "velmora_client/url.hpp"

namespace velmora_client::client {
namespace {

// std::nested_exception captures the exception being handled when it is
// constructed; this builds one that holds `cause` (or nothing).
std::nested_exception nested_holding(std::exception_ptr cause) {
  if (!cause) return std::nested_exception();
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    return std::nested_exception();
  }
}

std::string cause_text(std::exception_ptr cause) {
  if (!cause) return {};
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return std::string(velmora::message_of(e));
  } catch (...) {
    return "unknown error";
  }
}

std::string quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string shown_url(std::string_view url) {
  return velmora::text::clip_utf8(redact_url(url), kShownUrlLimit);
}

ClientError::ClientError(Kind k, std::string message, std::exception_ptr cause)
    : velmora::Error(std::move(message)), std::nested_exception(nested_holding(cause)), kind(k) {}

namespace {

// The start of the body the tracker sent (`sent`, then `cut` bytes more):
// at most `limit` of its bytes, cut on a character boundary, as text, then
// the count of every byte sent past them. Cut and counted in the tracker's
// bytes: an invalid byte shown as U+FFFD takes three bytes of the text,
// and is one byte sent.
std::string body_quote(std::string_view sent, std::size_t limit, std::size_t cut) {
  const std::string_view kept = velmora::text::utf8_prefix(sent, limit);
  std::string quote = velmora::text::lossy_utf8(kept);
  if (const std::size_t left = sent.size() - kept.size() + cut; left > 0) {
    quote += velmora::text::left_out(left);
  }
  return quote;
}

std::string status_text(std::uint16_t status, std::string_view url, std::string_view quote) {
  return fmt::format("HTTP {} from {}: {}", status, shown_url(url), quote);
}

}  // namespace

ClientError ClientError::make_status(std::uint16_t status, std::string url, std::string body,
                                     std::size_t body_cut) {
  ClientError e(Kind::Status, status_text(status, url, body_quote(body, kQuotedBodyLimit, body_cut)),
                nullptr);
  e.quotes_body_ = true;
  e.status = status;
  e.url = std::move(url);
  e.body = velmora::text::lossy_utf8(body);
  e.sent_ = std::move(body);
  e.body_cut = body_cut;
  return e;
}

ClientError ClientError::make_redirect(std::uint16_t status, std::string url, std::string_view location,
                                       std::string body) {
  ClientError e(Kind::Status,
                fmt::format("HTTP {} from {}: redirected to {}; the redirect of a change is not followed",
                            status, shown_url(url), shown_url(location)),
                nullptr);
  e.status = status;
  e.url = std::move(url);
  e.body = std::move(body);
  return e;
}

ClientError ClientError::make_decode(std::string url, std::exception_ptr cause, std::string_view body,
                                     const std::optional<std::string>& content_type) {
  ClientError e(Kind::Decode,
                fmt::format("decode response from {}: {}", shown_url(url),
                            decode_failure_text(url, cause, body, content_type)),
                cause);
  e.url = std::move(url);
  return e;
}

ClientError ClientError::make_transport(std::string url, std::exception_ptr cause) {
  ClientError e(Kind::Transport, fmt::format("transport error to {}: {}", shown_url(url), cause_text(cause)),
                cause);
  e.url = std::move(url);
  return e;
}

const char* kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::Status:
      return "Status";
    case ClientError::Kind::Decode:
      return "Decode";
    case ClientError::Kind::Transport:
      return "Transport";
  }
  return "Unknown";
}

std::string ClientError::debug_string() const {
  const auto quoted_url = quoted(shown_url(url));
  if (kind == Kind::Status) {
    return fmt::format("Status {{ status: {}, url: {}, body: {} }}", status, quoted_url, quoted(body));
  }
  return fmt::format("{} {{ url: {}, source: {} }}", kind_name(kind), quoted_url,
                     quoted(cause_text(cause())));
}

std::string ClientError::logged() const {
  if (!quotes_body_) return std::string(message());
  return status_text(status, url, quoted_body(kLoggedBodyLimit));
}

std::string ClientError::quoted_body(std::size_t limit) const {
  return body_quote(sent_, limit, body_cut);
}

std::string decode_failure_text(std::string_view url, const std::exception_ptr& cause, std::string_view body,
                                const std::optional<std::string>& content_type) {
  // A body that starts as JSON does is JSON of another shape (or broken JSON):
  // the decoder's position in it is what helps.
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos &&
      std::string_view("{[\"-0123456789tfn").find(body[start]) != std::string_view::npos) {
    return cause_text(cause);
  }
  // Otherwise a proxy, a sign-in page or the tracker's web UI behind a wrong
  // base URL answered: the parser's position in that page would tell nothing.
  const std::string origin = display_origin(url);
  if (start == std::string_view::npos) {
    return fmt::format("the server at {} answered with an empty body instead of JSON", origin);
  }
  if (response_is_html(content_type, body)) {
    return fmt::format(
        "the server at {} answered with an HTML page instead of JSON (is the URL the tracker's?)", origin);
  }
  return fmt::format(
      "the server at {} answered with something other than JSON ({}; is the URL the tracker's?)", origin,
      cause_text(cause));
}

bool response_is_html(const std::optional<std::string>& content_type, std::string_view body) {
  using velmora::text::ascii_lower;
  using velmora::text::trim_start;
  if (content_type) return ascii_lower(trim_start(*content_type)).rfind("text/html", 0) == 0;
  const std::string head = ascii_lower(trim_start(velmora::text::lossy_utf8(body.substr(0, 64))));
  return head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0;
}

}  // namespace velmora_client::client
