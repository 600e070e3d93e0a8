#pragma once
// The record codec: reads tracker JSON bodies into records and writes records
// back as JSON, driven by a table of field descriptors per record type.
//
//   decode<T>(body)        exactly one JSON value (white space around it
//                          allowed; no byte-order mark, nothing after it)
//   decode_value<T>(json)  the same rules, from an already parsed value
//   encode<T>(value)       the record as an ordered JSON value
//
// T is a record, a std::vector or std::optional of supported types, text,
// bool, std::int64_t, or the JSON value type itself. Failures throw
// DecodeError with the reader's message. Record types get a `Codec<T>`
// specialization next to their definition (see VELMORA_CODEC_RECORD); its
// descriptor table (common/codec_record.hpp) lives in the record's .cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json_reader.hpp"

namespace velmora::codec {

template <class T>
struct Codec;  // specialized for every record type

// Readers and writers of records, instantiated where the record's table is.
template <class R>
struct RecordReader {
  static void read(TextReader& in, R& out);
  static void read(ValueReader& in, R& out);
};
template <class R>
struct RecordWriter {
  static Json write(const R& value);
};

namespace detail {
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// Reads one value of type T from `in` into `out`, which holds its default.
template <class T, class Source>
void read_value(Source& in, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    in.read_string(out, "a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    out = in.read_bool("a boolean");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out = in.read_i64("i64");
  } else if constexpr (std::is_same_v<T, Json>) {
    out = in.read_value();
  } else if constexpr (detail::is_optional<T>) {
    if (in.consume_null()) {
      out.reset();
    } else {
      read_value(in, out.emplace());
    }
  } else if constexpr (detail::is_vector<T>) {
    if (in.peek() != ValueKind::Array) in.invalid_type("a sequence");
    in.begin_array();
    bool first = true;
    while (in.next_element(first)) read_value(in, out.emplace_back());
  } else {
    Codec<T>::read(in, out);
  }
}

template <class T>
Json write_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, std::int64_t> || std::is_same_v<T, Json>) {
    return Json(value);
  } else if constexpr (detail::is_optional<T>) {
    return value ? write_value(*value) : Json(nullptr);
  } else if constexpr (detail::is_vector<T>) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(write_value(item));
    return out;
  } else {
    return Codec<T>::write(value);
  }
}

// Appends a member to an object whose keys are known to be distinct (a
// record's table), without the key search of Json::operator[].
void append_member(Json::object_t& members, std::string_view key, Json&& value);

// Parses exactly one JSON value; throws DecodeError.
Json parse_value(std::string_view body);

template <class T>
T decode(std::string_view body) {
  if constexpr (std::is_same_v<T, Json>) {
    return parse_value(body);
  } else {
    TextReader in(body);
    T out{};
    read_value(in, out);
    in.finish();
    return out;
  }
}

template <class T>
T decode_value(const Json& value) {
  ValueReader in(value);
  T out{};
  read_value(in, out);
  return out;
}

template <class T>
Json encode(const T& value) {
  return write_value(value);
}

}  // namespace velmora::codec

// Declares the codec of a record type (at global scope, after the type). The
// matching `VELMORA_CODEC_DEFINE_*` goes into the .cpp that holds its table.
#define VELMORA_CODEC_RECORD(Type)                                            \
  template <>                                                                 \
  struct velmora::codec::Codec<Type> : velmora::codec::RecordReader<Type>,    \
                                       velmora::codec::RecordWriter<Type> {}; \
  extern template struct velmora::codec::RecordReader<Type>;                  \
  extern template struct velmora::codec::RecordWriter<Type>;
#define VELMORA_CODEC_READ_ONLY(Type)                                         \
  template <>                                                                 \
  struct velmora::codec::Codec<Type> : velmora::codec::RecordReader<Type> {}; \
  extern template struct velmora::codec::RecordReader<Type>;
#define VELMORA_CODEC_WRITE_ONLY(Type)                                        \
  template <>                                                                 \
  struct velmora::codec::Codec<Type> : velmora::codec::RecordWriter<Type> {}; \
  extern template struct velmora::codec::RecordWriter<Type>;
