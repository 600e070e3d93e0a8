#pragma once
// The record codec: reads tracker JSON bodies into records and writes records
// back as JSON, driven by a table of field descriptors per record type.
//
// `decode<T>(body)` accepts exactly one JSON value (white space around it
// allowed; no byte-order mark, nothing after it) and throws `DecodeError`
// with the reader's message on any violation. Record types provide a
// `Codec<T>` specialization built from descriptors; the JSON value type
// itself is supported directly.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::codec {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Json = nlohmann::ordered_json;

template <class T>
struct Codec;  // specialized for every record type

// Parses exactly one JSON value; throws DecodeError.
Json parse_value(std::string_view body);

template <class T>
T decode(std::string_view body) {
  if constexpr (std::is_same_v<T, Json>) {
    return parse_value(body);
  } else {
    return Codec<T>::decode(body);
  }
}

}  // namespace velmora::codec
