#include "velmora_client/client_error.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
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
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ClientError::ClientError(Kind k, std::string message, std::exception_ptr cause)
    : velmora::Error(std::move(message)), std::nested_exception(nested_holding(cause)), kind(k) {}

ClientError ClientError::make_status(std::uint16_t status, std::string url, std::string body) {
  ClientError e(Kind::Status,
                fmt::format("HTTP {} from {}: {}", status, redact_url(url),
                            velmora::text::clip_utf8(body, kQuotedBodyLimit)),
                nullptr);
  e.status = status;
  e.url = std::move(url);
  e.body = std::move(body);
  return e;
}

ClientError ClientError::make_redirect(std::uint16_t status, std::string url, std::string_view location,
                                       std::string body) {
  ClientError e(Kind::Status,
                fmt::format("HTTP {} from {}: redirected to {}; the redirect of a change is not followed",
                            status, redact_url(url), redact_url(location)),
                nullptr);
  e.status = status;
  e.url = std::move(url);
  e.body = std::move(body);
  return e;
}

ClientError ClientError::make_decode(std::string url, std::exception_ptr cause) {
  ClientError e(Kind::Decode, fmt::format("decode response from {}: {}", redact_url(url), cause_text(cause)),
                cause);
  e.url = std::move(url);
  return e;
}

ClientError ClientError::make_transport(std::string url, std::exception_ptr cause) {
  ClientError e(Kind::Transport, fmt::format("transport error to {}: {}", redact_url(url), cause_text(cause)),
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
  auto shown_url = quoted(redact_url(url));
  if (kind == Kind::Status) {
    return fmt::format("Status {{ status: {}, url: {}, body: {} }}", status, shown_url, quoted(body));
  }
  return fmt::format("{} {{ url: {}, source: {} }}", kind_name(kind), shown_url, quoted(cause_text(cause())));
}

}  // namespace velmora_client::client
