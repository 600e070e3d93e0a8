#pragma once
// Descriptor tables and the one implementation of the record rules. Include
// this only in the .cpp that holds a record's table:
//
//   template <> struct velmora::codec::Schema<Sprint> {
//     static constexpr std::string_view name = "Sprint";
//     static constexpr auto fields = std::tuple{
//         field("id", &Sprint::id, kRequired),
//         field("isCurrent", &Sprint::is_current),
//         ...};
//   };
//   VELMORA_CODEC_DEFINE(Sprint)
//
// Reading: an object (keys matched exactly, unknown keys skipped with their
// value, a repeated known key fails, the first missing required key in table
// order fails after the whole object was read) or an array holding the
// readable fields in table order (missing trailing fields take their default
// unless required; extra elements fail). Writing: one object, keys in table
// order, with each field's omission rule.

#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/codec.hpp"

namespace velmora::codec {

struct FieldRule {
  bool required = false;      // a missing key fails with "missing field `k`"
  bool null_default = false;  // null reads as the default (empty text, false, empty list)
  bool null_absent = false;   // null reads as absent: none for an optional member, else the empty value
  bool omit_empty = false;    // the writer leaves out none, empty text and empty lists
  bool read = true;           // false: the reader treats the key as unknown

  constexpr FieldRule with_required() const {
    auto r = *this;
    r.required = true;
    return r;
  }
  constexpr FieldRule with_null_default() const {
    auto r = *this;
    r.null_default = true;
    return r;
  }
  constexpr FieldRule with_null_absent() const {
    auto r = *this;
    r.null_absent = true;
    return r;
  }
  constexpr FieldRule with_omit_empty() const {
    auto r = *this;
    r.omit_empty = true;
    return r;
  }
  constexpr FieldRule write_only() const {
    auto r = *this;
    r.read = false;
    return r;
  }
};

// A required key; null is a type error.
inline constexpr FieldRule kRequired = FieldRule{}.with_required();
// An optional key whose null reads as the default.
inline constexpr FieldRule kNullDefault = FieldRule{}.with_null_default();
// A member the tracker documents as nullable: null reads as absent. Its
// optional form keeps a missing key apart from null (a missing key keeps the
// member's default, null makes it none, and none is written as null).
inline constexpr FieldRule kNullAbsent = FieldRule{}.with_null_absent();
// Left out when none or empty.
inline constexpr FieldRule kOmitEmpty = FieldRule{}.with_omit_empty();

template <class R, class M>
struct Field {
  std::string_view key;
  M R::* member;
  FieldRule rule;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::* member, FieldRule rule = {}) {
  return {key, member, rule};
}

template <class R>
struct Schema;  // `name` and `fields`, next to the record's codec definition

namespace detail {

template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Schema<R>::fields)>>;

template <class R, class F>
constexpr void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(Schema<R>::fields), std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<field_count<R>>{});
}

template <class R>
constexpr std::size_t readable_count() {
  std::size_t n = 0;
  for_each_field<R>([&](const auto& f, auto) { n += f.rule.read ? 1 : 0; });
  return n;
}

template <class M>
bool is_empty(const M& value) {
  if constexpr (is_optional<M>) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<M, std::string> || is_vector<M>) {
    return value.empty();
  } else {
    return false;  // other kinds are always written
  }
}

template <class Source, class M>
void read_field(Source& in, M& member, const FieldRule& rule) {
  if (rule.null_absent && in.consume_null()) {
    member = M{};
    return;
  }
  if (rule.null_default && in.consume_null()) return;  // the member keeps its default
  read_value(in, member);
}

template <class R>
std::string struct_name() {
  return fmt::format("struct {}", Schema<R>::name);
}

template <class R, class Source>
void read_object(Source& in, R& out) {
  static_assert(field_count<R> <= 64);
  in.begin_object();
  std::uint64_t seen = 0;
  bool first = true;
  std::string_view key;
  while (in.next_key(key, first)) {
    // A table of no fields reads an object whose every key is skipped.
    const bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
      [[maybe_unused]] auto try_field = [&](const auto& f, std::size_t index) {
        if (!f.rule.read || key != f.key) return false;
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (seen & bit) in.fail(fmt::format("duplicate field `{}`", f.key));
        seen |= bit;
        read_field(in, out.*f.member, f.rule);
        return true;
      };
      return (try_field(std::get<I>(Schema<R>::fields), I) || ...);
    }(std::make_index_sequence<field_count<R>>{});
    if (!known) in.skip_value();
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto check = [&](const auto& f, std::size_t index) {
      if (!f.rule.required || (seen & (std::uint64_t{1} << index))) return false;
      in.fail(fmt::format("missing field `{}`", f.key));
    };
    (void)(check(std::get<I>(Schema<R>::fields), I) || ...);
  }(std::make_index_sequence<field_count<R>>{});
}

template <class R, class Source>
void read_array(Source& in, R& out) {
  in.begin_array();
  bool first = true;
  bool ended = false;
  std::size_t count = 0;
  auto invalid_length = [&](std::size_t n) {
    in.fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, Schema<R>::name,
                        readable_count<R>()));
  };
  for_each_field<R>([&](const auto& f, auto) {
    if (!f.rule.read) return;
    if (!ended) {
      if (in.next_element(first)) {
        read_field(in, out.*f.member, f.rule);
        ++count;
        return;
      }
      ended = true;
    }
    if (f.rule.required) invalid_length(count);
  });
  if (!ended && in.next_element(first)) {
    std::size_t total = count;
    do {
      in.skip_value();
      ++total;
    } while (in.next_element(first));
    invalid_length(total);
  }
}

template <class R, class Source>
void read_record(Source& in, R& out) {
  switch (in.peek()) {
    case ValueKind::Object:
      return read_object(in, out);
    case ValueKind::Array:
      return read_array(in, out);
    default:
      in.invalid_type(struct_name<R>());
  }
}

template <class R>
Json write_record(const R& value) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(field_count<R>);
  for_each_field<R>([&](const auto& f, auto) {
    const auto& member = value.*f.member;
    if (f.rule.omit_empty && is_empty(member)) return;
    append_member(members, f.key, write_value(member));
  });
  return out;
}

}  // namespace detail

template <class R>
void RecordReader<R>::read(TextReader& in, R& out) {
  detail::read_record(in, out);
}
template <class R>
void RecordReader<R>::read(ValueReader& in, R& out) {
  detail::read_record(in, out);
}
template <class R>
Json RecordWriter<R>::write(const R& value) {
  return detail::write_record(value);
}

}  // namespace velmora::codec

// Instantiates the codec of a record whose Schema is defined just above.
#define VELMORA_CODEC_DEFINE(Type)                    \
  template struct velmora::codec::RecordReader<Type>; \
  template struct velmora::codec::RecordWriter<Type>;
#define VELMORA_CODEC_DEFINE_READ_ONLY(Type) template struct velmora::codec::RecordReader<Type>;
#define VELMORA_CODEC_DEFINE_WRITE_ONLY(Type) template struct velmora::codec::RecordWriter<Type>;
