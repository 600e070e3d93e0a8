#include "velmora_mcp/tools/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/json_describe.hpp"
#include "common/text.hpp"
#include "common/text_cut.hpp"

namespace velmora_mcp::tools::args {
namespace {

// A text is named by its start only (`velmora::text::kClientTextShown`
// bytes), with the number of bytes left out: a client's value is never
// repeated whole in an answer.
std::string describe(const Json& value) {
  using velmora::codec::Spelling;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const std::string_view kept = velmora::text::utf8_prefix(text, velmora::text::kClientTextShown);
    if (kept.size() < text.size()) {
      return fmt::format("string {}{}", velmora::codec::quoted(kept, Spelling::argument),
                         velmora::text::left_out(text.size() - kept.size()));
    }
  }
  return velmora::codec::describe_json(value, Spelling::argument);
}

}  // namespace

namespace detail {

void invalid_type(const Json& value, std::string_view expected) {
  throw ArgsError(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

void invalid_value(const Json& value, std::string_view expected) {
  throw ArgsError(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

std::string struct_word(std::string_view type_name) {
  auto pos = type_name.rfind("::");
  return "struct " + std::string(pos == std::string_view::npos ? type_name : type_name.substr(pos + 2));
}

void add_length_schema(Json& p, Bound bound) {
  if (bound.length > 0) p["maxLength"] = bound.length;
}

namespace {

std::string named(Where where) {
  if (!where.element) return fmt::format("`{}`", where.key);
  return fmt::format("`{}` element {}", where.key, *where.element);
}

// Whether `text` (well-formed UTF-8: the parser let nothing else through)
// has more than `limit` characters. A text of at most `limit` bytes cannot
// and one of more than four bytes a character must: only the texts between
// are counted.
bool more_characters_than(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return false;
  if (text.size() / 4 >= limit + 1) return true;
  std::size_t characters = 0;
  for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  return characters > limit;
}

// Whether every character of `text` is one that Base64 writes: a symbol of
// the standard alphabet or "=". Where they stand is the decoder's to judge.
bool only_base64_characters(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

// The text of `v`, judged on the parsed value itself: a text past its bound
// is never copied.
const std::string& bounded_text(const Json& v, Where where, Bound bound) {
  if (!v.is_string()) invalid_type(v, "a string");
  const auto& text = v.get_ref<const std::string&>();
  if (bound.length > 0 && more_characters_than(text, bound.length)) {
    throw ArgumentTooLong(
        fmt::format("{} is longer than {} characters ({} bytes)", named(where), bound.length, text.size()));
  }
  return text;
}

}  // namespace

std::string read_string(const Json& v, Where where, Bound bound) {
  return bounded_text(v, where, bound);
}

Base64Text read_base64(const Json& v, std::string_view key, Bound bound) {
  const std::string& text = bounded_text(v, {key, std::nullopt}, bound);
  if (only_base64_characters(text)) return Base64Text(text);
  // Not kept. The decoder judges it where it lies, so that the refusal is
  // the one decoding would give (which need not name the first stray
  // character), and it always refuses a character Base64 never writes.
  try {
    velmora::base64::check(text);
  } catch (const velmora::base64::DecodeError& e) {
    Base64Text refused;
    refused.refusal = std::string(e.message());
    return refused;
  }
  throw velmora::InvariantError("the Base64 decoder took a text with a character outside Base64's");
}

std::uint32_t read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) invalid_value(v, "u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      invalid_value(v, "u32");
    return static_cast<std::uint32_t>(n);
  }
  invalid_type(v, "u32");
}

std::int64_t read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) invalid_value(v, "i64");
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  invalid_type(v, "i64");
}

std::vector<std::string> read_string_list(const Json& v, std::string_view key, Bound bound) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  if (bound.items > 0 && v.size() > bound.items) {
    throw ArgumentTooLong(fmt::format("`{}` has more than {} elements ({})", key, bound.items, v.size()));
  }
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& element : v) out.push_back(read_string(element, {key, out.size()}, bound));
  return out;
}

}  // namespace detail

std::shared_ptr<const Json> checked_schema(Json schema, std::string_view type_name) {
  if (!schema.is_object() || schema.value("type", Json()) != "object") {
    throw velmora::InvariantError(fmt::format("Invalid input schema for `{}`: {}", type_name,
                                              "the schema's root type is not \"object\""));
  }
  schema.erase("title");
  schema.erase("description");
  return std::make_shared<const Json>(std::move(schema));
}

}  // namespace velmora_mcp::tools::args
