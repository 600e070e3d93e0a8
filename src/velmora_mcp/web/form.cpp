/*
 * Reads form-encoded text by name in one pass. walk splits the text at "&", counts each non-empty
 * piece against kMaxFields, and hands a callback only the pieces whose name can decode to a
 * requested name. read_fields refuses a duplicate or invalid UTF-8 at once. Body keeps the first
 * value lossily and refuses a duplicate only when optional or required asks for that key.
 */
#include "velmora_mcp/web/form.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/memory_account.hpp"
#include "common/text.hpp"
#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::web::form {
namespace {

constexpr std::string_view kTooManyFields = "more than 1000 fields";
// kTooManyFields is written out by hand, so this check keeps its text in step with the bound.
static_assert(kMaxFields == 1000, "the refusal names the bound");

// "+" is a blank and "%XX" a byte; any other "%" stays as it is.
std::string decode_component(std::string_view text) {
  return velmora::text::percent_decode(text, true);
}

// The index in `names` of the field an encoded name names, if any. Only a
// name that could decode to one of them is decoded: "%XX" is the most an
// encoding lengthens a byte, to three.
std::optional<std::size_t> index_of(std::string_view encoded, std::initializer_list<std::string_view> names,
                                    std::size_t longest) {
  // With "redirect_uri" (12 bytes) as the longest name, a name over 36 bytes cannot decode to any
  // requested name, so it is skipped without decoding.
  if (encoded.size() > 3 * longest) return std::nullopt;
  std::string decoded;
  std::string_view name = encoded;
  // Decoding, and its copy, happens only when the name holds an escape or a "+".
  if (encoded.find_first_of("%+") != std::string_view::npos) {
    decoded = decode_component(encoded);
    name = decoded;
  }
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

// One pass over the pairs of `text`: `take(index, encoded value)` for each
// field whose name is names[index], in order. False, with the pass ended,
// at the field past kMaxFields.
template <typename Take>
bool walk(std::string_view text, std::initializer_list<std::string_view> names, Take take) {
  std::size_t longest = 0;
  for (const auto name : names) longest = std::max(longest, name.size());
  std::size_t fields = 0;
  while (!text.empty()) {
    const auto end = text.find('&');
    const std::string_view piece = text.substr(0, end);
    // In "a=1&&b=2" the empty piece is skipped and not counted.
    if (!piece.empty()) {
      // Every non-empty piece counts, named or not; the 1001st returns false before any of it is
      // read.
      if (++fields > kMaxFields) return false;
      const auto eq = piece.find('=');
      if (const auto index = index_of(piece.substr(0, eq), names, longest)) {
        // The value runs from the first "=", so "a=b=c" gives "b=c"; "a" alone gives empty text,
        // not absence.
        take(*index, eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

std::optional<std::string> Fields::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Fields read_fields(std::string_view text, std::initializer_list<std::string_view> names) {
  // Reading a form may be refused memory: what was read goes with the
  // refusal.
  const velmora::memory::MayRefuse refusable(velmora::memory::Place::form);
  Fields fields;
  const bool whole = walk(text, names, [&](std::size_t index, std::string_view encoded) {
    const std::string_view name = *(names.begin() + index);
    // A duplicate throws when its second copy is met, before that value is decoded.
    if (fields.values_.find(name) != fields.values_.end()) {
      throw velmora::Error(fmt::format("duplicate field `{}`", name));
    }
    std::string value = decode_component(encoded);
    if (!velmora::text::is_valid_utf8(value)) {
      throw velmora::Error(fmt::format("invalid UTF-8 in field `{}`", name));
    }
    fields.values_.emplace(name, std::move(value));
  });
  if (!whole) throw velmora::Error(std::string(kTooManyFields));
  return fields;
}

bool is_form_media_type(std::string_view content_type) {
  // Only the part before ";" is compared, trimmed and lower-cased, so
  // "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches.
  return velmora::text::ascii_lower(velmora::text::trim(content_type.substr(0, content_type.find(';')))) ==
         "application/x-www-form-urlencoded";
}

std::string_view raw_query(std::string_view target) {
  const auto mark = target.find('?');
  // "/authorize?client_id=x" gives "client_id=x"; "/authorize" gives empty text, the same as
  // "/authorize?".
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

Body::Body(std::string_view body, std::initializer_list<std::string_view> names) {
  // Reading a form may be refused memory, as in read_fields.
  const velmora::memory::MayRefuse refusable(velmora::memory::Place::form_body);
  // fields_ follows the order of `names`, so the index that walk reports selects the entry
  // directly.
  fields_.reserve(names.size());
  for (const auto name : names) fields_.push_back({std::string(name), std::nullopt});
  const bool whole = walk(body, names, [&](std::size_t index, std::string_view encoded) {
    Field& field = fields_[index];
    // A later copy only sets `twice`; it is neither decoded nor kept.
    if (field.value) {
      field.twice = true;
    } else {
      // Invalid UTF-8 is replaced instead of refused, unlike in read_fields.
      field.value = velmora::text::lossy_utf8(decode_component(encoded));
    }
  });
  if (!whole) throw FormError(std::string(kTooManyFields));
}

std::optional<std::string> Body::optional(std::string_view key) const {
  const auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& field) { return field.name == key; });
  // A key not named to the constructor is a caller's mistake: a logic_error, which decode does not
  // catch and turn into a 422.
  if (it == fields_.end()) throw std::logic_error(fmt::format("field `{}` was not read from the form", key));
  // A duplicate is refused only for the key asked for; duplicates of other named keys pass
  // unnoticed.
  if (it->twice) throw FormError(fmt::format("duplicate field `{}`", key));
  return it->value;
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
  // This is a case-sensitive prefix test on the raw value, unlike is_form_media_type, so
  // "Application/x-www-form-urlencoded" fails.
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
