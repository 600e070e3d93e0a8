#pragma once
// Tool-argument records as data. A record is a plain struct plus two tables:
//
//   static constexpr auto fields()  -> the fields: key, member, description;
//   static constexpr auto log_parts() -> the parts of its log summary.
//
// From `fields()` come the reader (`read<R>`, the arguments object of a
// tools/call into the record) and the input schema (`schema<R>`, JSON Schema
// draft 2020-12); from `log_parts()` comes `log_summary`. A field's kind follows
// from its member type:
//
//   std::string                               required text
//   std::uint32_t                             required unsigned 32-bit integer
//   std::optional<std::string>                optional text
//   std::optional<std::uint32_t>              optional unsigned 32-bit integer
//   std::optional<std::int64_t>               optional signed 64-bit integer
//   std::optional<std::vector<std::string>>   optional list of texts
//   std::optional<Base64Text>                 optional text (of Base64)
//
// Optional fields stay empty when absent or null; no defaults are filled in
// here (the tool bodies apply the defaults their descriptions name).
//
// Every text (and every element of a list of texts, and every list) has a
// bound that fits what it means (see tools/bounds.hpp). It is published in
// the schema as `maxLength` (`maxItems` and `items.maxLength` for a list) and
// checked as the value is read, before it is copied anywhere: a value past it
// is refused with ArgumentTooLong, which the server answers with -32602, and
// the call does no work. The bound counts characters (Unicode code points),
// as JSON Schema's `maxLength` does, so that whatever a client's validator
// accepts is accepted here too; a character takes at most four bytes. A
// text of Base64 is read and published as any optional text is; the record
// keeps it only while it holds Base64's characters alone, one byte each
// wherever it goes (see Base64Text).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

#include "velmora_mcp/tools/util.hpp"

namespace velmora_mcp::tools::args {

using Json = nlohmann::ordered_json;

// Why an arguments object could not be read into a record, for example
// "missing field `issue_id`" or "invalid type: null, expected a string".
class ArgsError : public velmora::Failure {
 public:
  using velmora::Failure::Failure;
};

// An argument past its bound, for example "`issue_id` is longer than 256
// characters (13000000 bytes)". Not an ArgsError: the caller sent what the
// published schema forbids, which is answered as invalid params.
class ArgumentOutOfBounds : public velmora::Failure {
 public:
  using velmora::Failure::Failure;
};
class ArgumentTooLong : public ArgumentOutOfBounds {
 public:
  using ArgumentOutOfBounds::ArgumentOutOfBounds;
};

// How long a text argument may be, in characters; for a list of texts also
// how many elements it may have. Zero: no bound (a number has none).
struct Bound {
  std::size_t length = 0;
  std::size_t items = 0;
};

// What a record holds of an optional argument that carries Base64 (an
// upload's bytes). It is read and published as an optional text: its
// schema says no more, so a client that checks arguments against it leaves
// the judging to the tool, whose checks run in their own order. The reader
// keeps the text only while each of its characters is one of Base64's (the
// standard alphabet and "="), one byte each wherever the text goes, which
// its bound counts on. A text with any other character is not kept: the
// record holds the strict decoder's refusal of it instead ("Invalid symbol
// 10, offset 4."), which the tool reports when its turn comes.
struct Base64Text {
  std::string text;
  std::optional<std::string> refusal;

  Base64Text() = default;
  // A text not judged yet (the decoder judges it when it is decoded).
  Base64Text(std::string text) : text(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Base64Text(const char* text) : text(text) {}             // NOLINT(google-explicit-constructor)
};

inline constexpr std::string_view schema_dialect = "https://json-schema.org/draft/2020-12/schema";

template <class R, class M>
struct FieldDesc {
  std::string_view key;
  M R::* member;
  std::string_view description;
  Bound bound;
};

// Whether a member holds text (a text, or a list of texts): read only
// within a bound.
template <class M>
inline constexpr bool holds_text =
    std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>> ||
    std::is_same_v<M, std::optional<std::vector<std::string>>> ||
    std::is_same_v<M, std::optional<Base64Text>>;

// A number argument.
template <class R, class M>
  requires(!holds_text<M>)
consteval FieldDesc<R, M> field(std::string_view key, M R::* member, std::string_view description) {
  return {key, member, description, Bound{}};
}

// A text argument or a list of texts, with its bound, which has a length
// (a field without one does not compile).
template <class R, class M>
  requires holds_text<M>
consteval FieldDesc<R, M> field(std::string_view key, M R::* member, std::string_view description,
                                Bound bound) {
  if (bound.length == 0) throw std::logic_error("a text argument is read only within a bound on its length");
  return {key, member, description, bound};
}

enum class LogMode {
  value,     // key=value (optional: only when present; list: its element count)
  present,   // key=true|false: whether the optional field was supplied
  nonempty,  // key=true|false: whether the text holds at least one byte
};

template <class R, class M>
struct LogPart {
  std::string_view key;
  M R::* member;
  LogMode mode;
};

template <class R, class M>
constexpr LogPart<R, M> log_value(std::string_view key, M R::* member) {
  return {key, member, LogMode::value};
}
template <class R, class M>
constexpr LogPart<R, M> log_present(std::string_view key, M R::* member) {
  return {key, member, LogMode::present};
}
template <class R, class M>
constexpr LogPart<R, M> log_nonempty(std::string_view key, M R::* member) {
  return {key, member, LogMode::nonempty};
}

// A record usable as tool arguments.
template <class R>
concept ArgumentRecord = requires {
  R::fields();
  R::log_parts();
  { R::type_name } -> std::convertible_to<std::string_view>;
};

namespace detail {

[[noreturn]] void invalid_type(const Json& value, std::string_view expected);
std::string struct_word(std::string_view type_name);  // "struct GetIssueArgs"
[[noreturn]] void invalid_value(const Json& value, std::string_view expected);

// What a key names in a refusal: the argument, or one element of a list.
struct Where {
  std::string_view key;
  std::optional<std::size_t> element;
};

std::string read_string(const Json& v, Where where, Bound bound);
std::uint32_t read_u32(const Json& v);
std::int64_t read_i64(const Json& v);
std::vector<std::string> read_string_list(const Json& v, std::string_view key, Bound bound);
Base64Text read_base64(const Json& v, std::string_view key, Bound bound);
void add_length_schema(Json& p, Bound bound);

template <class M>
struct Kind;

template <>
struct Kind<std::string> {
  static constexpr bool required = true;
  static std::string read(const Json& v, std::string_view key, Bound bound) {
    return read_string(v, {key, std::nullopt}, bound);
  }
  static void schema(Json& p, Bound bound) {
    p["type"] = "string";
    add_length_schema(p, bound);
  }
};

template <>
struct Kind<std::uint32_t> {
  static constexpr bool required = true;
  static std::uint32_t read(const Json& v, std::string_view, Bound) { return read_u32(v); }
  static void schema(Json& p, Bound) {
    p["type"] = "integer";
    p["format"] = "uint32";
    p["minimum"] = 0;
  }
};

template <>
struct Kind<std::optional<std::string>> {
  static constexpr bool required = false;
  static std::optional<std::string> read(const Json& v, std::string_view key, Bound bound) {
    if (v.is_null()) return std::nullopt;
    return read_string(v, {key, std::nullopt}, bound);
  }
  static void schema(Json& p, Bound bound) {
    p["type"] = Json::array({"string", "null"});
    add_length_schema(p, bound);
    p["default"] = nullptr;
  }
};

template <>
struct Kind<std::optional<Base64Text>> {
  static constexpr bool required = false;
  static std::optional<Base64Text> read(const Json& v, std::string_view key, Bound bound) {
    if (v.is_null()) return std::nullopt;
    return read_base64(v, key, bound);
  }
  static void schema(Json& p, Bound bound) { Kind<std::optional<std::string>>::schema(p, bound); }
};

template <>
struct Kind<std::optional<std::uint32_t>> {
  static constexpr bool required = false;
  static std::optional<std::uint32_t> read(const Json& v, std::string_view, Bound) {
    if (v.is_null()) return std::nullopt;
    return read_u32(v);
  }
  static void schema(Json& p, Bound) {
    p["type"] = Json::array({"integer", "null"});
    p["format"] = "uint32";
    p["minimum"] = 0;
    p["default"] = nullptr;
  }
};

template <>
struct Kind<std::optional<std::int64_t>> {
  static constexpr bool required = false;
  static std::optional<std::int64_t> read(const Json& v, std::string_view, Bound) {
    if (v.is_null()) return std::nullopt;
    return read_i64(v);
  }
  static void schema(Json& p, Bound) {
    p["type"] = Json::array({"integer", "null"});
    p["format"] = "int64";
    p["default"] = nullptr;
  }
};

template <>
struct Kind<std::optional<std::vector<std::string>>> {
  static constexpr bool required = false;
  static std::optional<std::vector<std::string>> read(const Json& v, std::string_view key, Bound bound) {
    if (v.is_null()) return std::nullopt;
    return read_string_list(v, key, bound);
  }
  static void schema(Json& p, Bound bound) {
    p["type"] = Json::array({"array", "null"});
    Json items{{"type", "string"}};
    add_length_schema(items, Bound{bound.length, 0});
    p["items"] = std::move(items);
    if (bound.items > 0) p["maxItems"] = bound.items;
    p["default"] = nullptr;
  }
};

template <class M>
void add_summary_part(util::Summary& s, std::string_view key, const M& value, LogMode mode) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (mode == LogMode::nonempty) {
      s = std::move(s).flag(key, !value.empty());
    } else {
      s = std::move(s).add(key, value);
    }
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    s = std::move(s).add(key, value);
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) {
    if (mode == LogMode::present) {
      s = std::move(s).flag(key, value.has_value());
    } else {
      s = std::move(s).opt(key, value ? std::optional<std::size_t>(value->size()) : std::nullopt);
    }
  } else if constexpr (std::is_same_v<M, std::optional<Base64Text>>) {
    // Never its text: only whether it was given.
    s = std::move(s).flag(key, value.has_value());
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    if (mode == LogMode::present) {
      s = std::move(s).flag(key, value.has_value());
    } else if (value) {
      s = std::move(s).add(key, std::to_string(*value));
    }
  } else {
    // optional text or optional unsigned 32-bit integer
    if (mode == LogMode::present) {
      s = std::move(s).flag(key, value.has_value());
    } else {
      s = std::move(s).opt(key, value);
    }
  }
}

}  // namespace detail

// Reads a record from a tools/call `arguments` object (pass an empty object
// when the call has none). Members are taken in request order; unknown keys
// are skipped whatever their value; the first bad value ends reading; then
// the first missing required field in declaration order is reported.
template <ArgumentRecord R>
R read(const Json& arguments) {
  constexpr auto fields = R::fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  if (!arguments.is_object()) detail::invalid_type(arguments, detail::struct_word(R::type_name));
  R record{};
  std::array<bool, count + 1> seen{};
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const std::string& key = it.key();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(fields);
            if (f.key == key) {
              using M = std::remove_cvref_t<decltype(record.*(f.member))>;
              record.*(f.member) = detail::Kind<M>::read(it.value(), f.key, f.bound);
              seen[I] = true;
            }
          }(),
          ...);
    }(std::make_index_sequence<count>{});
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& f = std::get<I>(fields);
          using M = std::remove_cvref_t<decltype(record.*(f.member))>;
          if (detail::Kind<M>::required && !seen[I]) {
            throw ArgsError("missing field `" + std::string(f.key) + "`");
          }
        }(),
        ...);
  }(std::make_index_sequence<count>{});
  return record;
}

// Builds the input schema of a record (not cached; see `schema`).
template <ArgumentRecord R>
Json build_schema() {
  constexpr auto fields = R::fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  Json root = Json::object();
  root["$schema"] = schema_dialect;
  root["type"] = "object";
  if constexpr (count > 0) {
    Json properties = Json::object();
    Json required = Json::array();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
                Json p = Json::object();
                p["description"] = f.description;
                detail::Kind<M>::schema(p, f.bound);
                properties[std::string(f.key)] = std::move(p);
                if (detail::Kind<M>::required) required.push_back(f.key);
              }(),
              ...);
        },
        fields);
    root["properties"] = std::move(properties);
    if (!required.empty()) root["required"] = std::move(required);
  }
  return root;
}

// Checks a generated schema: a JSON object whose root type is "object".
// Anything else is a broken invariant ("Invalid input schema for `{}`: {}").
std::shared_ptr<const Json> checked_schema(Json schema, std::string_view type_name);

// The record's input schema, generated once per record type and shared.
template <ArgumentRecord R>
std::shared_ptr<const Json> schema() {
  static const std::shared_ptr<const Json> cached = checked_schema(build_schema<R>(), R::type_name);
  return cached;
}

// The record's one-line log summary, built from its `log_parts()` table.
template <ArgumentRecord R>
std::string log_summary(const R& record) {
  util::Summary s;
  std::apply(
      [&](const auto&... part) {
        (detail::add_summary_part(s, part.key, record.*(part.member), part.mode), ...);
      },
      R::log_parts());
  return std::move(s).finish();
}

}  // namespace velmora_mcp::tools::args
