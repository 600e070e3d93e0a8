#include "velmora_mcp/web/form.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace velmora_mcp::web::form {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank and "%XX" a byte; any other "%" stays as it is.
std::string decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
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

}  // namespace velmora_mcp::web::form
