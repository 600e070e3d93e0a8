#include "velmora_mcp/web/form.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::web::form {
namespace {

// "+" is a blank and "%XX" a byte; any other "%" stays as it is.
std::string decode_component(std::string_view text) {
  return velmora::text::percent_decode(text, true);
}

}  // namespace

Pairs parse_pairs(std::string_view text) {
  Pairs out;
  while (!text.empty()) {
    const auto end = text.find('&');
    const std::string_view piece = text.substr(0, end);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      out.emplace_back(decode_component(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1)));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::string> Fields::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Fields read_fields(std::string_view text, std::initializer_list<std::string_view> names) {
  Fields fields;
  for (auto& [name, value] : parse_pairs(text)) {
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (fields.values_.count(name) != 0) throw velmora::Error(fmt::format("duplicate field `{}`", name));
    if (!velmora::text::is_valid_utf8(value)) {
      throw velmora::Error(fmt::format("invalid UTF-8 in field `{}`", name));
    }
    fields.values_.emplace(std::move(name), std::move(value));
  }
  return fields;
}

bool is_form_media_type(std::string_view content_type) {
  return velmora::text::ascii_lower(velmora::text::trim(content_type.substr(0, content_type.find(';')))) ==
         "application/x-www-form-urlencoded";
}

std::string_view raw_query(std::string_view target) {
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

Body::Body(std::string_view body) {
  for (auto& [name, value] : parse_pairs(body)) {
    pairs_.emplace_back(velmora::text::lossy_utf8(name), velmora::text::lossy_utf8(value));
  }
}

std::optional<std::string> Body::optional(std::string_view key) const {
  std::optional<std::string> found;
  for (const auto& [name, value] : pairs_) {
    if (name != key) continue;
    if (found) throw FormError(fmt::format("duplicate field `{}`", key));
    found = value;
  }
  return found;
}

std::string Body::required(std::string_view key) const {
  auto value = optional(key);
  if (!value) throw FormError(fmt::format("missing field `{}`", key));
  return std::move(*value);
}

std::int64_t Body::required_i64(std::string_view key) const {
  const std::string text = required(key);
  const auto number = velmora::text::parse_i64(text);
  if (!number) {
    throw FormError(
        fmt::format("field `{}`: {} is not a decimal 64-bit integer", key,
                    text.empty() ? "empty text" : "\"" + velmora::text::client_text_shown(text) + "\""));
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
  return text_response(http::status::unsupported_media_type,
                       "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

HttpResponse unprocessable(std::string_view message) {
  return text_response(http::status::unprocessable_entity,
                       fmt::format("Failed to deserialize form body: {}", message));
}

}  // namespace velmora_mcp::web::form
