#include "velmora_mcp/web/form.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace velmora_mcp::web::form {
namespace {

HttpResponse plain(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

Fields::Fields(std::string_view body) {
  while (!body.empty()) {
    const auto end = body.find('&');
    const std::string_view piece = body.substr(0, end);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs_.emplace_back(velmora::text::lossy_utf8(velmora::text::percent_decode(name, true)),
                          velmora::text::lossy_utf8(velmora::text::percent_decode(value, true)));
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
}

std::optional<std::string> Fields::optional(std::string_view key) const {
  std::optional<std::string> found;
  for (const auto& [name, value] : pairs_) {
    if (name != key) continue;
    if (found) throw FormError(fmt::format("duplicate field `{}`", key));
    found = value;
  }
  return found;
}

std::string Fields::required(std::string_view key) const {
  auto value = optional(key);
  if (!value) throw FormError(fmt::format("missing field `{}`", key));
  return std::move(*value);
}

std::int64_t Fields::required_i64(std::string_view key) const {
  const std::string text = required(key);
  const auto number = velmora::text::parse_i64(text);
  if (!number) {
    throw FormError(fmt::format(
        "field `{}`: {} is not a decimal 64-bit integer", key,
        text.empty() ? "empty text"
                     : "\"" + velmora::text::clip_utf8(velmora::text::escape_controls(text), 64) + "\""));
  }
  return *number;
}

bool has_form_content_type(const http::fields& headers) {
  const auto it = headers.find(http::field::content_type);
  if (it == headers.end()) return false;
  return std::string_view(it->value().data(), it->value().size())
      .starts_with("application/x-www-form-urlencoded");
}

HttpResponse unsupported_media_type() {
  return plain(http::status::unsupported_media_type,
               "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

HttpResponse unprocessable(std::string_view message) {
  return plain(http::status::unprocessable_entity,
               fmt::format("Failed to deserialize form body: {}", message));
}

}  // namespace velmora_mcp::web::form
